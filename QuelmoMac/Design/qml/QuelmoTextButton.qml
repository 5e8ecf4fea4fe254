import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// Bare text button: upper-case accent label that shrinks while pressed; no hover reaction.
T.Button {
    id: control

    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    padding: 0
    focusPolicy: Qt.StrongFocus
    scale: down ? 0.96 : 1
    opacity: enabled ? 1 : Theme.disabledOpacity

    Behavior on scale { NumberAnimation { duration: Theme.pressSpring.duration; easing.type: Theme.pressSpring.easingType; easing.overshoot: Theme.pressSpring.overshoot } }

    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text.toLocaleUpperCase()
        font: Theme.tracked(Theme.systemFont(12, Font.Medium), 0.8)
        color: Theme.accentText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    FocusRing { cornerRadius: 2 }
}
