import QtQuick
import QtQuick.Controls.Basic
import Quelmo.Design

// A one-line text field on a rounded box, in the theme's colours. Its keyboard focus shows the way
// every text field's does: the focus ring around the box, for a focus that came while the keyboard
// was in use (FocusRing). The box's own border does not change with the focus.
TextField {
    id: control

    property real cornerRadius: 4
    property color boxColor: Theme.background
    property color borderColor: Theme.borderStrong

    color: Theme.textPrimary
    placeholderTextColor: Theme.textTertiary
    selectionColor: Theme.alpha(Theme.accent, 0.3)
    selectedTextColor: Theme.textPrimary
    selectByMouse: true
    // Named by what it asks for, unless its owner names it.
    Accessible.name: placeholderText

    background: Rectangle {
        radius: control.cornerRadius
        color: control.boxColor
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: control.borderColor
    }
    // The background fills the field, so the ring around the field is the ring around its box.
    FocusRing { cornerRadius: control.cornerRadius }
}
