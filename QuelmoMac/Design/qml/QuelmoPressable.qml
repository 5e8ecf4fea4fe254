import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// A clickable area for rows and custom buttons that the keyboard reaches too: Tab gives it the
// focus (with the focus ring), Space and Return press it, `clicked()` follows. Lay its content
// out as children; `hovered` and `pressed` tell how it is being touched.
T.AbstractButton {
    id: control

    // The corner radius of what the ring goes around, and how far outside it the ring is drawn
    // (negative: inside, for rows that span their window).
    property real cornerRadius: 6
    property real focusRingOffset: 3

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    padding: 0

    FocusRing { offset: control.focusRingOffset; cornerRadius: control.cornerRadius }
}
