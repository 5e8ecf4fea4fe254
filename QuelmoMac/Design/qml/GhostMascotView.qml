import QtQuick
import Quelmo.Design

// The floating, blinking ghost on a disc that says whether protection is on: accent while
// connected or switching, dimmed otherwise. It takes no pointer input.
Item {
    id: root

    property bool isConnected: false
    property bool isTransitioning: false
    readonly property color discColor: (isConnected || isTransitioning) ? Theme.accent : Theme.alpha(Theme.textPrimary, 0.5)

    implicitWidth: 140
    implicitHeight: 140
    enabled: false

    Rectangle {
        anchors.centerIn: parent
        width: 140
        height: 140
        radius: 70
        color: root.discColor
        Behavior on color { ColorAnimation { duration: 400; easing.type: Easing.InOutQuad } }
    }

    GhostFigure {
        id: ghost
        anchors.centerIn: parent
        width: 120
        height: 120

        // Bob 24 units up and down every 3.5 s.
        SequentialAnimation on floatOffset {
            loops: Animation.Infinite
            running: root.visible
            NumberAnimation { from: 12; to: -12; duration: 1750; easing.type: Easing.InOutQuad }
            NumberAnimation { from: -12; to: 12; duration: 1750; easing.type: Easing.InOutQuad }
        }
        // Close the eyes briefly once every 4 s.
        SequentialAnimation on eyeScale {
            loops: Animation.Infinite
            running: root.visible
            PauseAnimation { duration: 3680 }
            NumberAnimation { from: 1; to: 0.05; duration: 160 }
            NumberAnimation { from: 0.05; to: 1; duration: 160 }
        }
    }
}
