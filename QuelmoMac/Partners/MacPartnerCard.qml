import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Partners

// A watched partner at a glance: avatar with its protection dot (breathing gently while the
// partner is protected), name, protection time and counts, and a "NOTIFS OFF" badge or a
// chevron. A pure view: the caller wraps it in a button.
Item {
    id: root

    // The partnership as PartnershipListModel::entry gives it (name, initials, avatarId, status).
    property var display: ({})
    // The partner's summary, or undefined while none is loaded.
    property var summary: undefined

    property real pulseScale: 1.0
    property bool hasLoadedSummary: false

    readonly property bool hasSummary: root.summary !== undefined && root.summary !== null
    readonly property bool isProtected: hasSummary ? root.summary.isProtected === true : root.display.status === "active"
    // True, false, or undefined without a summary.
    readonly property var protectionValue: hasSummary ? root.summary.isProtected === true : undefined
    // What the card says, in words, for the button around it to be named by.
    // "protected for 2 days 5 hours" says "protected" already.
    readonly property string spokenText: [root.display.name || "Partner",
                                          root.hasSummary && statsLine.showsTime ? "" : root.isProtected ? "protected" : "not protected",
                                          root.hasSummary ? statsLine.spokenText : "",
                                          root.hasSummary && root.summary.notificationsEnabled === false ? "notifications off" : ""]
                                         .filter(part => !!part).join(", ")

    implicitWidth: layout.implicitWidth + 12
    implicitHeight: layout.implicitHeight + 24

    // The pulse is wanted while the partner is protected, and runs only while the card can be seen.
    property bool pulseWanted: false
    readonly property bool pulsing: pulse.running
    function startPulse() {
        root.pulseWanted = true
    }
    function stopPulse() {
        root.pulseWanted = false
    }

    // The value the card is built with is no change.
    property bool shown: false
    Component.onCompleted: {
        shown = true
        if (root.protectionValue === true)
            startPulse()
    }
    onProtectionValueChanged: {
        if (!root.shown)
            return
        if (!root.hasLoadedSummary) {
            root.hasLoadedSummary = true
            if (root.protectionValue === true)
                startPulse()
        } else if (root.protectionValue === true) {
            startPulse()
        } else {
            stopPulse()
        }
    }

    SequentialAnimation {
        id: pulse
        running: root.pulseWanted && root.OnScreen.shown
        loops: Animation.Infinite
        onRunningChanged: if (!running) root.pulseScale = 1.0
        NumberAnimation { target: root; property: "pulseScale"; to: 1.04; duration: 1200; easing.type: Easing.InOutQuad }
        NumberAnimation { target: root; property: "pulseScale"; to: 1.0; duration: 1200; easing.type: Easing.InOutQuad }
    }

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 10

        UserAvatarView {
            objectName: "cardAvatar"
            avatarId: root.display.avatarId || undefined
            initials: root.display.initials || ""
            size: 32
            isActive: root.isProtected
            scale: root.pulseScale
        }
        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            MiddleElidedText {
                width: parent.width
                // The button around the card says it (spokenText).
                Accessible.ignored: true
                fullText: root.display.name || ""
                font: Theme.tracked(Theme.body16Medium, -0.2)
                color: Theme.textPrimary
            }
            PartnerStatsLine {
                id: statsLine
                objectName: "cardStatsLine"
                visible: root.hasSummary
                summary: root.hasSummary ? root.summary : ({})
            }
        }
        Rectangle {
            objectName: "notificationsOffBadge"
            Layout.alignment: Qt.AlignVCenter
            visible: root.hasSummary && root.summary.notificationsEnabled === false
            implicitWidth: badgeRow.implicitWidth + 16
            implicitHeight: badgeRow.implicitHeight + 8
            radius: height / 2
            color: Theme.alpha(Theme.warning, 0.12)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 4
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "bell.slash"
                    size: 9
                    weight: Font.DemiBold
                    color: Theme.warningText
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "NOTIFS OFF"
                    font: Theme.tracked(Theme.monoFont(9, Font.DemiBold), 0.5)
                    color: Theme.warningText
                }
            }
        }
        SymbolIcon {
            objectName: "cardChevron"
            Layout.alignment: Qt.AlignVCenter
            visible: !(root.hasSummary && root.summary.notificationsEnabled === false)
            name: "chevron.right"
            size: 11
            weight: Font.Medium
            color: Theme.textTertiary
        }
    }
}
