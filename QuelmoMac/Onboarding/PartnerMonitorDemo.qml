import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Onboarding

// A miniature of a partner's card that plays a fixed story: the partner is "Protected", turns
// "Unprotected" and an "Unblocked" entry slides into the activity, is "Protected" again and a
// further "Blocked" entry slides in; the card fades out and the story starts again. It takes no
// input and reads no user data. Its steps run on `clock` only while it is on screen.
Item {
    id: root

    property real contentOpacity: 0
    property string statusText: "Protected"
    readonly property color statusColor: statusColorRole.value
    property real dotScale: 1.0
    readonly property color dotColor: dotColorRole.value
    property real shimmerPhase: 0
    property bool showDisableAlert: false
    property real disableAlertOffset: 20
    property bool showEnableAlert: false
    property real enableAlertOffset: 20
    // The clock the steps run on; none means real time.
    property DemoClock clock: null
    // The card's rounded corners; a host that frames it with rounder corners passes those.
    property real cornerRadius: 8
    readonly property alias onScreen: timeline.running

    readonly property string partnerName: "Sam Rivera"
    // Top to bottom; the first two come in during a cycle.
    readonly property var entries: [
        { action: "Unblocked", domain: "reddit.com", time: "now" },
        { action: "Blocked", domain: "tiktok.com", time: "2m" },
        { action: "Blocked", domain: "x.com", time: "1h" },
        { action: "Blocked", domain: "instagram.com", time: "3h" }
    ]

    // Resets the card and sets every step of one cycle.
    function startCycle() {
        statusText = "Protected"
        statusColorRole.go("accent")
        dotColorRole.go("accent")
        dotTween.go(1.0)
        showDisableAlert = false
        showEnableAlert = false
        disableEntrance.go(0)
        enableEntrance.go(0)
        disableOffsetTween.go(20)
        enableOffsetTween.go(20)
        shimmer.stop()
        shimmerPhase = 0

        opacityTween.go(1, Motion.easeOut(0.3))
        timeline.after(0.3, () => shimmer.restart())
        timeline.after(0.5, pulseDot)
        timeline.after(2.0, () => {
            shimmer.stop()
            root.shimmerPhase = 0
            root.setStatus("Unprotected", "danger")
        })
        timeline.after(2.3, () => {
            root.showDisableAlert = true
            disableEntrance.go(1, Motion.easeOut(0.1))
            disableOffsetTween.go(0, Motion.spring(0.4, 0.7))
        })
        timeline.after(4.0, () => {
            root.setStatus("Protected", "accent")
            timeline.after(0.2, () => shimmer.restart())
        })
        timeline.after(4.3, () => {
            root.showEnableAlert = true
            enableEntrance.go(1, Motion.easeOut(0.1))
            enableOffsetTween.go(0, Motion.spring(0.4, 0.7))
        })
        timeline.after(4.8, pulseDot)
        timeline.after(6.5, () => opacityTween.go(0, Motion.easeInOut(0.4)))
        timeline.after(7.1, () => {
            shimmer.stop()
            root.shimmerPhase = 0
            timeline.after(0.1, startCycle)
        })
    }

    // One double beat of the status dot.
    function pulseDot() {
        const beat = Motion.spring(0.3, 0.5)
        const settle = Motion.spring(0.25, 0.6)
        dotTween.go(1.4, beat)
        timeline.after(0.3, () => dotTween.go(1.0, settle))
        timeline.after(0.8, () => dotTween.go(1.4, beat))
        timeline.after(1.1, () => dotTween.go(1.0, settle))
    }

    function setStatus(text, role) {
        statusText = text
        statusColorRole.go(role, Motion.easeInOut(0.3))
        dotColorRole.go(role, Motion.easeInOut(0.3))
    }

    DemoScript {
        id: timeline
        card: root
        clock: root.clock
        onStarted: {
            opacityTween.go(0)
            root.startCycle()
        }
        onStopped: shimmer.stop()
    }

    DemoColor { id: statusColorRole }
    DemoColor { id: dotColorRole }
    property real disableEntranceOpacity: 0
    property real enableEntranceOpacity: 0
    DemoTween { id: opacityTween; target: root; property: "contentOpacity" }
    DemoTween { id: dotTween; target: root; property: "dotScale" }
    DemoTween { id: disableEntrance; target: root; property: "disableEntranceOpacity" }
    DemoTween { id: enableEntrance; target: root; property: "enableEntranceOpacity" }
    DemoTween { id: disableOffsetTween; target: root; property: "disableAlertOffset" }
    DemoTween { id: enableOffsetTween; target: root; property: "enableAlertOffset" }
    ShimmerSweep { id: shimmer; target: root; property: "shimmerPhase" }

    component ActivityRow: Item {
        id: entry
        property var record
        property real offset: 0
        width: parent ? parent.width : 0
        implicitHeight: line.implicitHeight + 8

        RowLayout {
            id: line
            x: 10
            y: 4 + entry.offset
            width: parent.width - 20
            spacing: 5
            Rectangle {
                implicitWidth: 5
                implicitHeight: 5
                radius: 2.5
                color: Theme.textTertiary
            }
            Text {
                text: entry.record.action
                font: Theme.systemFont(7, Font.Medium)
                color: Theme.textPrimary
            }
            DemoDomainChip {
                domain: entry.record.domain
                iconSize: 7
                iconRadius: 1
                spacing: 3
                horizontalPadding: 4
                verticalPadding: 2
                radius: 2
                font: Theme.monoFont(6)
                tint: Theme.inverse
            }
            Item { Layout.fillWidth: true }
            Text {
                text: entry.record.time
                font: Theme.monoFont(6)
                color: Theme.textTertiary
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
        radius: root.cornerRadius
        clip: true
        opacity: root.contentOpacity

        Column {
            id: content
            width: parent.width

            Item {
                objectName: "partner"
                width: parent.width
                height: header.implicitHeight + 16
                RowLayout {
                    id: header
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 6
                    Rectangle {
                        implicitWidth: 20
                        implicitHeight: 20
                        radius: 10
                        color: Theme.accentFill
                        Text {
                            anchors.centerIn: parent
                            text: root.partnerName.charAt(0)
                            font: Theme.systemFont(8, Font.DemiBold)
                            color: "white"
                        }
                    }
                    Column {
                        spacing: 0
                        Text {
                            text: root.partnerName
                            font: Theme.systemFont(9, Font.Medium)
                            color: Theme.textPrimary
                        }
                        Row {
                            readonly property font statsFont: Theme.tracked(Theme.monoFont(6, Font.DemiBold), 0.3)
                            Text { text: "5D 2H"; font: parent.statsFont; color: Theme.accent }
                            Text { text: " \u00B7 "; font: parent.statsFont; color: Theme.alpha(Theme.textTertiary, 0.5) }
                            Text { text: "7 RULES"; font: parent.statsFont; color: Theme.textTertiary }
                            Text { text: " \u00B7 "; font: parent.statsFont; color: Theme.alpha(Theme.textTertiary, 0.5) }
                            Text { text: "3 SVC"; font: parent.statsFont; color: Theme.textTertiary }
                        }
                    }
                    Item { Layout.fillWidth: true }
                    SymbolIcon {
                        name: "chevron.right"
                        size: 7
                        weight: Font.Medium
                        color: Theme.textTertiary
                    }
                }
            }
            DemoDivider {}
            Item { width: 1; height: 8 }

            Column {
                objectName: "status"
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 3
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 3
                    Rectangle {
                        objectName: "statusDot"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 4
                        height: 4
                        radius: 2
                        color: root.dotColor
                        scale: root.dotScale
                    }
                    Text {
                        text: "Active now"
                        font: Theme.systemFont(6)
                        color: Theme.textTertiary
                    }
                }
                StatusWord {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.statusText
                    font: Theme.displayFont(16, true)
                    color: root.statusColor
                    phase: root.shimmerPhase
                }
            }
            Item { width: 1; height: 6 }
            DemoDivider {}

            Item {
                width: parent.width
                height: sectionLabel.implicitHeight + 10
                Text {
                    id: sectionLabel
                    x: 10
                    y: 6
                    text: "RECENT ACTIVITY"
                    font: Theme.tracked(Theme.monoFont(6, Font.Medium), 0.8)
                    color: Theme.textSecondary
                }
            }

            Column {
                objectName: "activity"
                width: parent.width
                // A new entry pushes the ones below down while it fades in, then rises into place.
                Item {
                    visible: root.showDisableAlert
                    width: parent.width
                    height: disableEntry.implicitHeight * root.disableEntranceOpacity
                    opacity: root.disableEntranceOpacity
                    Column {
                        id: disableEntry
                        width: parent.width
                        ActivityRow { objectName: "entry-disable"; record: root.entries[0]; offset: root.disableAlertOffset }
                        DemoDivider {}
                    }
                }
                Item {
                    visible: root.showEnableAlert
                    width: parent.width
                    height: enableEntry.implicitHeight * root.enableEntranceOpacity
                    opacity: root.enableEntranceOpacity
                    Column {
                        id: enableEntry
                        width: parent.width
                        ActivityRow { objectName: "entry-enable"; record: root.entries[1]; offset: root.enableAlertOffset }
                        DemoDivider {}
                    }
                }
                ActivityRow { record: root.entries[2] }
                DemoDivider {}
                ActivityRow { record: root.entries[3] }
            }
        }
    }
}
