import QtQuick
import Quelmo.Design

// The floating, blinking ghost on a disc that says whether protection is on: accent while
// connected or switching, dimmed otherwise. It takes no pointer input. The ghost is painted once;
// it floats and blinks by transforms moved in steps (StepClock), and only while it can be seen.
Item {
    id: root

    property bool isConnected: false
    property bool isTransitioning: false
    readonly property color discColor: (isConnected || isTransitioning) ? Theme.accent : Theme.alpha(Theme.textPrimary, 0.5)
    // Drawing units below the rest position (it bobs between 12 and -12) and the eyes' height.
    readonly property real floatOffset: floatAt(clock.elapsed)
    readonly property real eyeScale: eyeScaleAt(clock.elapsed)

    // Down 12 units to up 12 and back every 3.5 s, easing in and out.
    function floatAt(ms) {
        const t = (ms % 3500) / 1750
        const ease = p => p < 0.5 ? 2 * p * p : 1 - Math.pow(-2 * p + 2, 2) / 2
        return t < 1 ? 12 - 24 * ease(t) : -12 + 24 * ease(t - 1)
    }
    // Open for 92 % of every 4 s, then shut to 5 % and open again.
    function eyeScaleAt(ms) {
        const t = ms % 4000
        if (t < 3680)
            return 1
        return t < 3840 ? 1 - 0.95 * (t - 3680) / 160 : 0.05 + 0.95 * (t - 3840) / 160
    }

    implicitWidth: 140
    implicitHeight: 140
    enabled: false

    StepClock {
        id: clock
        running: root.OnScreen.shown
    }

    Rectangle {
        anchors.centerIn: parent
        width: 140
        height: 140
        radius: 70
        color: root.discColor
        Behavior on color { ColorAnimation { duration: 400; easing.type: Easing.InOutQuad } }
    }

    Item {
        id: ghost
        objectName: "ghost"
        anchors.centerIn: parent
        width: 120
        height: 120
        transform: Translate { y: root.floatOffset * body.unit }

        GhostFigure {
            id: body
            anchors.fill: parent
            part: GhostFigure.Body
        }
        GhostFigure {
            objectName: "ghostEyes"
            anchors.fill: parent
            part: GhostFigure.Eyes
            transform: Scale { origin.y: body.eyeLine; yScale: root.eyeScale }
        }
    }
}
