import QtQuick
import Quelmo.Design

// One day of a streak display, drawn by its status ("today", "pass", "fail", "future",
// "preRegistration", "empty"). Today's dot pulses between 35 % and 55 % opacity.
Item {
    id: root

    property string status: "empty"
    property bool passing: false
    property real dotSize: 12
    property real cornerRadius: 3
    property bool pulsing: false

    implicitWidth: dotSize
    implicitHeight: dotSize

    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        visible: root.status !== "empty"
        color: {
            switch (root.status) {
            case "today": return root.passing ? Theme.accent : Theme.dangerStrong
            case "pass": return Theme.accent
            case "fail": return Theme.alpha(Theme.dangerStrong, 0.7)
            default: return Theme.alpha(Theme.textPrimary, 0.05) // future and before registration
            }
        }
        opacity: root.status === "today" ? (root.pulsing ? 0.55 : 0.35) : 1
        Behavior on opacity {
            enabled: root.status === "today"
            NumberAnimation { duration: 1200; easing.type: Easing.InOutQuad }
        }
    }

    // Swing back and forth for as long as today's dot is shown.
    Timer {
        interval: 1200
        repeat: true
        running: root.status === "today" && root.visible
        triggeredOnStart: true
        onTriggered: root.pulsing = !root.pulsing
    }
}
