import QtQuick
import Quelmo.Design

// One day of a streak display, drawn by its status ("today", "pass", "fail", "future",
// "preRegistration", "empty"). Today's dot pulses between 35 % and 55 % opacity, swinging each
// way over 1.2 s, in steps (StepClock) and only while it can be seen.
Item {
    id: root

    property string status: "empty"
    property bool passing: false
    property real dotSize: 12
    property real cornerRadius: 3
    readonly property bool pulsing: clock.running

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
        opacity: root.status === "today" ? root.pulseAt(clock.elapsed) : 1
    }

    // 0.35 rising to 0.55 and back, easing in and out.
    function pulseAt(ms) {
        const t = (ms % 2400) / 1200
        const ease = p => p < 0.5 ? 2 * p * p : 1 - Math.pow(-2 * p + 2, 2) / 2
        return 0.35 + 0.2 * (t < 1 ? ease(t) : 1 - ease(t - 1))
    }

    StepClock {
        id: clock
        running: root.status === "today" && root.OnScreen.shown
    }
}
