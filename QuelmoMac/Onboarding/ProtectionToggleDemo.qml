import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Onboarding

// A miniature dashboard that plays itself: its protection switch turns on, the status goes from
// "Unprotected" through "Connecting…" to "Protected", the mascot lights up, the streak starts to
// count and the week fills up to today, which then pulses; the card fades out and plays again.
// It reads and changes nothing outside itself. Its steps run on `clock` only while it is on screen.
Item {
    id: root

    property real contentOpacity: 0
    property bool toggleOn: false
    property string statusText: "Unprotected"
    readonly property color statusColor: statusColorRole.value
    readonly property color dotColor: dotColorRole.value
    property real shimmerPhase: 0
    property real glowOpacity: 0
    property string streakText: ""
    property real streakOpacity: 0
    property var dotFills: [false, false, false, false, false, false, false]
    property bool todayPulsing: false
    readonly property var days: ["S", "M", "T", "W", "T", "F", "S"]
    // The week row's today: the second "T".
    readonly property int today: 4
    // The clock the steps run on; none means real time.
    property DemoClock clock: null
    // The card's rounded corners; a host that frames it with rounder corners passes those.
    property real cornerRadius: 8
    readonly property alias onScreen: timeline.running

    // Resets the card (it is transparent by then) and sets every step of one cycle.
    function runCycle() {
        toggleOn = false
        statusText = "Unprotected"
        statusColorRole.go("danger")
        dotColorRole.go("danger")
        shimmer.stop()
        shimmerPhase = 0
        glowTween.go(0)
        streakText = ""
        streakTween.go(0)
        dotFills = [false, false, false, false, false, false, false]
        todayPulsing = false

        opacityTween.go(1, Motion.easeOut(0.3))
        timeline.after(1.0, () => { root.toggleOn = true })
        timeline.after(1.3, () => root.setStatus("Connecting…", "textTertiary", Motion.easeInOut(0.2)))
        timeline.after(2.0, () => root.setStatus("Protected", "accent", Motion.easeInOut(0.3)))
        timeline.after(2.3, () => {
            shimmer.restart()
            glowTween.go(0.3, Motion.easeIn(0.4))
        })
        timeline.after(2.5, () => {
            root.streakText = "0MIN"
            streakTween.go(1, Motion.easeOut(0.25))
        })
        for (let i = 0; i <= root.today; ++i)
            timeline.after(2.7 + 0.1 * i, () => {
                const fills = root.dotFills.slice()
                fills[i] = true
                root.dotFills = fills
            })
        timeline.after(3.2, () => { root.streakText = "1MIN" })
        timeline.after(3.5, () => { root.todayPulsing = true })
        timeline.after(3.7, () => { root.streakText = "2MIN" })
        timeline.after(5.5, () => opacityTween.go(0, Motion.easeInOut(0.5)))
        timeline.after(6.2, endCycle)
    }

    function endCycle() {
        shimmer.stop()
        shimmerPhase = 0
        glowTween.go(0)
        todayPulsing = false
        timeline.after(0.1, runCycle)
    }

    function setStatus(text, role, curve) {
        statusText = text
        statusColorRole.go(role, curve)
        dotColorRole.go(role, curve)
    }

    DemoScript {
        id: timeline
        card: root
        clock: root.clock
        onStarted: {
            opacityTween.go(0)
            root.runCycle()
        }
        // Off screen nothing moves: the sweep and the pulse stop with the steps.
        onStopped: {
            shimmer.stop()
            root.todayPulsing = false
        }
    }

    DemoColor { id: statusColorRole; role: "danger" }
    DemoColor { id: dotColorRole; role: "danger" }
    DemoTween { id: opacityTween; target: root; property: "contentOpacity" }
    DemoTween { id: glowTween; target: root; property: "glowOpacity" }
    DemoTween { id: streakTween; target: root; property: "streakOpacity" }
    ShimmerSweep { id: shimmer; target: root; property: "shimmerPhase" }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
        radius: root.cornerRadius
        clip: true
        opacity: root.contentOpacity

        ColumnLayout {
            width: parent.width
            spacing: 0

            RowLayout {
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.topMargin: 8
                spacing: 0
                Text {
                    text: "Dashboard"
                    font: Theme.displayFont(9, true)
                    color: Theme.textPrimary
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                Layout.leftMargin: 10
                Layout.rightMargin: 10
                Layout.topMargin: 1
                spacing: 3
                Rectangle {
                    implicitWidth: 4
                    implicitHeight: 4
                    radius: 2
                    color: root.dotColor
                }
                Text {
                    objectName: "switchLabel"
                    // Follows the switch at once; the large word below catches up later.
                    text: root.toggleOn ? "Protected" : "Unprotected"
                    font: Theme.tracked(Theme.monoFont(6, Font.Medium), 0.5)
                    color: Theme.textColor(root.dotColor)
                }
                Item { Layout.fillWidth: true }
            }
            Item { implicitHeight: 8 }

            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 50
                implicitHeight: 50
                GhostMascotView {
                    objectName: "mascot"
                    visible: root.onScreen // its own float and blink stop off screen
                    anchors.centerIn: parent
                    isConnected: root.toggleOn
                    isTransitioning: false
                    scale: 0.35
                }
            }
            Item { implicitHeight: 6 }

            StatusWord {
                Layout.alignment: Qt.AlignHCenter
                text: root.statusText
                font: Theme.displayFont(18, true)
                color: root.statusColor
                phase: root.shimmerPhase
                edgeOpacity: 0.8
                centreOpacity: 0.6
                glowOpacity: root.glowOpacity
                glowRadius: 8
            }

            Row {
                objectName: "streak"
                Layout.alignment: Qt.AlignHCenter
                visible: root.streakText !== ""
                opacity: root.streakOpacity
                spacing: 2
                Text {
                    text: "🔥"
                    font: Theme.systemFont(7)
                }
                Text {
                    objectName: "streakText"
                    text: root.streakText
                    font: Theme.tracked(Theme.monoFont(7, Font.DemiBold), 0.3)
                    color: Theme.accentText
                }
            }
            Item { implicitHeight: 6 }

            Row {
                objectName: "week"
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                Repeater {
                    model: 7
                    Column {
                        id: day
                        required property int index
                        readonly property bool isToday: index === root.today
                        property real fill: root.dotFills[index] ? 1 : 0
                        spacing: 2
                        Behavior on fill {
                            NumberAnimation {
                                readonly property var spring: Motion.spring(0.3, 0.6)
                                duration: spring.duration
                                easing.type: spring.type
                                easing.overshoot: spring.overshoot
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: root.days[day.index]
                            font: Theme.monoFont(5, Font.Medium)
                            color: day.isToday ? Theme.textPrimary : Theme.textTertiary
                        }
                        Rectangle {
                            id: dot
                            objectName: "dayDot" + day.index
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 5
                            height: 5
                            radius: 1.5
                            color: statusColorRole.mix(Theme.alpha(Theme.textPrimary, 0.05), Theme.accent,
                                                       Math.max(0, Math.min(1, day.fill)))
                            // Today's dot breathes between full and 0.6 while it pulses.
                            SequentialAnimation {
                                running: day.isToday && root.todayPulsing
                                loops: Animation.Infinite
                                onRunningChanged: if (!running) dot.opacity = 1
                                NumberAnimation { target: dot; property: "opacity"; to: 0.6; duration: 1000; easing.type: Easing.InOutQuad }
                                NumberAnimation { target: dot; property: "opacity"; to: 1; duration: 1000; easing.type: Easing.InOutQuad }
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 8 }

            // A picture of a switch: left out for a screen reader, as the whole demonstration is.
            MiniToggle {
                objectName: "switch"
                Layout.alignment: Qt.AlignHCenter
                Accessible.ignored: true
                enabled: false
                isOn: root.toggleOn
                implicitWidth: 26
                implicitHeight: 15
                knobSize: 11
                padding: 2
            }
        }
    }
}
