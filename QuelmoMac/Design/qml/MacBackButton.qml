import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// Header back button: an accent chevron on a faint accent square while the pointer is over it.
// Escape and Alt+Left press it while its page is shown (see ScreenKeys.goesBack).
T.AbstractButton {
    id: control

    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: qsTr("Back")
    ScreenKeys.goesBack: true

    contentItem: Item {
        SymbolIcon {
            anchors.centerIn: parent
            name: "chevron.left"
            size: 12
            weight: Font.DemiBold
            color: Theme.accent
        }
    }

    background: Rectangle {
        radius: 6
        color: Theme.alpha(Theme.accent, control.hovered ? 0.1 : 0)
        Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    }

    FocusRing { cornerRadius: 6 }
}
