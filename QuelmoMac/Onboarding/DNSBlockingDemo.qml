import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Onboarding

// A miniature of the blocklist that plays itself: a fifth domain is typed into the address field,
// its row springs in, switches on, gets its "ALWAYS" badge and lights up, then the card fades out
// and, while it repeats, plays again. It takes no input. Its steps run on `clock` only while the
// card is on screen; coming back on screen plays it from the start.
Item {
    id: root

    // Whether a run is followed by the next; without, `finished()` ends the card's play.
    property bool repeats: true
    property real contentOpacity: 0
    property int typedCount: 0
    property bool showNewRow: false
    property bool newRowToggle: false
    property bool showAlways: false
    property bool rowHighlight: false
    property string domain: sampleDomains[4]
    property real charInterval: 0.06
    // The clock the steps run on; none means real time.
    property DemoClock clock: null
    // The card's rounded corners; a host that frames it with rounder corners passes those.
    property real cornerRadius: 8

    // A run ended and `repeats` is off.
    signal finished()

    readonly property var sampleDomains: ["instagram.com", "facebook.com", "x.com", "snapchat.com", "reddit.com"]
    readonly property string placeholderDomain: "example.com"
    readonly property alias onScreen: timeline.running

    // One run: every step is set now, at its own delay from now.
    function runSequence() {
        const count = domain.length
        const typed = charInterval * count + 0.5
        opacityTween.go(1, Motion.easeOut(0.3))
        for (let i = 0; i < count; ++i)
            timeline.after(0.5 + i * charInterval, () => { root.typedCount = i + 1 })
        timeline.after(typed + 0.3, () => {
            root.typedCount = 0
            root.showNewRow = true
            newRowEntrance.go(1, Motion.spring(0.4, 0.75))
        })
        timeline.after(typed + 0.8, () => { root.newRowToggle = true })
        timeline.after(typed + 1.1, () => {
            root.showAlways = true
            badgeTween.go(1, Motion.easeOut(0.2))
        })
        timeline.after(typed + 1.3, () => {
            root.rowHighlight = true
            highlightTween.go(0.06, Motion.easeInOut(0.3))
        })
        timeline.after(typed + 1.8, () => {
            root.rowHighlight = false
            highlightTween.go(0, Motion.easeInOut(0.4))
        })
        timeline.after(typed + 3.5, () => opacityTween.go(0, Motion.easeInOut(0.4)))
        timeline.after(typed + 4.0, () => {
            if (root.repeats)
                root.restartSequence()
            else
                root.finished()
        })
    }

    function resetState() {
        typedCount = 0
        showNewRow = false
        newRowToggle = false
        showAlways = false
        rowHighlight = false
        newRowEntrance.go(0)
        badgeTween.go(0)
        highlightTween.go(0)
    }

    function restartSequence() {
        resetState()
        timeline.after(0.1, runSequence)
    }

    DemoScript {
        id: timeline
        card: root
        clock: root.clock
        // The steps of a run that was cut short are gone: start over from a clean card.
        onStarted: {
            opacityTween.go(0)
            root.resetState()
            root.runSequence()
        }
        // Off screen nothing moves: without typed text the blinking cursor goes too.
        onStopped: root.typedCount = 0
    }

    property real newRowProgress: 0
    property real badgeOpacity: 0
    property real highlightOpacity: 0
    DemoTween { id: opacityTween; target: root; property: "contentOpacity" }
    DemoTween { id: newRowEntrance; target: root; property: "newRowProgress" }
    DemoTween { id: badgeTween; target: root; property: "badgeOpacity" }
    DemoTween { id: highlightTween; target: root; property: "highlightOpacity" }

    // A new cursor is made each time the field starts to show one; it fades out and back in
    // once a second.
    component BlinkingCursor: Rectangle {
        id: cursor
        implicitWidth: 1
        implicitHeight: 8
        color: Theme.textPrimary
        SequentialAnimation on opacity {
            loops: Animation.Infinite
            running: cursor.OnScreen.shown
            NumberAnimation { from: 1; to: 0; duration: 500; easing.type: Easing.InOutQuad }
            NumberAnimation { from: 0; to: 1; duration: 500; easing.type: Easing.InOutQuad }
        }
    }

    component DomainRow: Item {
        id: row
        property string domain
        property bool isOn: true
        property real badgeOpacity: 1
        property bool showsBadge: true
        width: parent ? parent.width : 0
        implicitHeight: rowLayout.implicitHeight + 10

        RowLayout {
            id: rowLayout
            x: 10
            y: 5
            width: parent.width - 20
            spacing: 6

            DemoDomainChip {
                domain: row.domain
                radius: 4
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                visible: row.showsBadge
                opacity: row.badgeOpacity
                implicitWidth: badgeText.implicitWidth + 8
                implicitHeight: badgeText.implicitHeight + 4
                color: Theme.alpha(Theme.accent, 0.08)
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.alpha(Theme.accent, 0.15)
                Text {
                    id: badgeText
                    anchors.centerIn: parent
                    text: "ALWAYS"
                    font: Theme.monoFont(6, Font.DemiBold)
                    color: Theme.accentText
                }
            }
            // A picture of a switch: left out for a screen reader, as the whole demonstration is.
            MiniToggle {
                Accessible.ignored: true
                enabled: false
                isOn: row.isOn
                implicitWidth: 20
                implicitHeight: 12
                knobSize: 9
                leftPadding: 1.5
                rightPadding: 1.5
            }
            SymbolIcon {
                name: "trash"
                size: 7
                color: Theme.textTertiary
            }
        }
    }

    Rectangle {
        id: card
        anchors.fill: parent
        color: Theme.background
        radius: root.cornerRadius
        clip: true
        opacity: root.contentOpacity

        Column {
            id: content
            width: parent.width

            Item { width: 1; height: 10 }
            RowLayout {
                objectName: "header"
                x: 10
                width: parent.width - 20
                spacing: 4
                Text {
                    text: "BLOCKED DOMAINS"
                    font: Theme.tracked(Theme.monoFont(7, Font.Medium), 1)
                    color: Theme.textSecondary
                }
                Rectangle {
                    implicitWidth: countText.implicitWidth + 6
                    implicitHeight: countText.implicitHeight + 2
                    radius: 2
                    color: Theme.alpha(Theme.textPrimary, 0.06)
                    Text {
                        id: countText
                        objectName: "count"
                        anchors.centerIn: parent
                        // The demo's own tally, not the rows listed.
                        text: root.showNewRow ? "3" : "2"
                        font: Theme.monoFont(6, Font.Medium)
                        color: Theme.textTertiary
                    }
                }
                Item { Layout.fillWidth: true }
            }
            Item { width: 1; height: 6 }

            // The address field.
            Rectangle {
                objectName: "addressField"
                x: 10
                width: parent.width - 20
                height: field.implicitHeight + 10
                radius: 4
                color: Theme.backgroundAlt
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.borderStrong

                Row {
                    id: field
                    x: 8
                    y: 5
                    Text {
                        text: "https://"
                        font: Theme.monoFont(7)
                        color: Theme.textTertiary
                    }
                    Text {
                        objectName: "typed"
                        visible: root.typedCount > 0
                        text: root.domain.substring(0, root.typedCount)
                        font: Theme.monoFont(7)
                        color: Theme.textPrimary
                    }
                    Loader {
                        objectName: "cursor"
                        active: root.typedCount > 0 && root.typedCount < root.domain.length
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: BlinkingCursor {}
                    }
                    Text {
                        objectName: "placeholder"
                        visible: root.typedCount === 0
                        text: root.placeholderDomain
                        font: Theme.monoFont(7)
                        color: Theme.textTertiary
                    }
                }
            }
            Item { width: 1; height: 6 }

            Repeater {
                model: 4
                Column {
                    required property int index
                    width: content.width
                    DemoDivider {}
                    DomainRow { domain: root.sampleDomains[index] }
                }
            }

            DemoDivider { visible: root.showNewRow; opacity: root.newRowProgress }
            Item {
                objectName: "newRow"
                visible: root.showNewRow
                width: content.width
                height: newRow.implicitHeight

                Item {
                    objectName: "newRowBody"
                    // Springs in from 8 above its place while it fades in.
                    width: parent.width
                    height: parent.height
                    y: -8 * (1 - root.newRowProgress)
                    opacity: Math.max(0, Math.min(1, root.newRowProgress))

                    Rectangle {
                        objectName: "highlight"
                        anchors.fill: parent
                        radius: 2
                        color: Theme.alpha(Theme.accent, root.highlightOpacity)
                    }
                    DomainRow {
                        id: newRow
                        domain: root.sampleDomains[4]
                        isOn: root.newRowToggle
                        showsBadge: root.showAlways
                        badgeOpacity: root.badgeOpacity
                    }
                }
            }
        }
    }
}
