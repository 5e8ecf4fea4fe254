import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts

// One alert of an activity feed. The user's own alert (by user id) shows a status dot, its event line
// and whom it went to; a partner's alert shows the partner's avatar and name above its event
// line. Both show the notes count, the device and the age. A pure view: the feed wraps it in the
// button that opens the alert.
Item {
    id: root

    // A feed item map (see AlertItems.h) and every device of the feed.
    property var item: ({})
    property var allDeviceInfos: []

    readonly property bool isOwn: AlertRules.isOwnAlert(item)
    readonly property var alert: item.alert || ({})
    readonly property var recipients: item.recipients || []
    readonly property bool allPushed: recipients.every(r => r.pushed === true)
    // What the row says, in words, for the button around it to be named by.
    readonly property string spokenText: {
        const notes = item.noteCount || 0
        const parts = [isOwn ? "" : item.actorName, AlertRules.eventWords(alert),
                       isOwn && recipients.length > 0 ? (allPushed ? "Sent to " : "Queued for ") + recipients.map(r => r.name || "").join(", ") : "",
                       notes > 0 ? (notes === 1 ? "1 note" : notes + " notes") : "", AlertRules.relativeDate(alert.createdAt)]
        return parts.filter(part => !!part).join(", ")
    }

    implicitWidth: 400
    implicitHeight: layout.implicitHeight + 24

    component Chevron: SymbolIcon {
        name: "chevron.right"
        size: 10
        weight: Font.DemiBold
        color: Theme.textTertiary
    }

    component NoteCountBadge: Row {
        property int count: 0
        visible: count > 0
        spacing: 2
        rightPadding: 4
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "bubble.left.fill"
            size: 8
            color: Theme.accent
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: parent.count
            font: Theme.monoFont(10, Font.Medium)
            color: Theme.accentText
        }
    }

    component Trailing: RowLayout {
        NoteCountBadge {
            objectName: "noteCount"
            count: root.item.noteCount || 0
            visible: count > 0
        }
        DeviceIndicator {
            objectName: "deviceIndicator"
            visible: !!root.item.deviceInfo
            deviceInfo: root.item.deviceInfo || ({})
            allDeviceInfos: root.allDeviceInfos
        }
        Text {
            textFormat: Text.PlainText
            objectName: "elapsed"
            text: AlertRules.relativeTime(root.alert.createdAt)
            font: Theme.monoFont(11)
            color: Theme.textTertiary
        }
    }

    Loader {
        id: layout
        x: 6
        y: 12
        width: root.width - 12
        sourceComponent: root.isOwn ? ownLayout : partnerLayout
    }

    Component {
        id: ownLayout
        RowLayout {
            spacing: 10

            Rectangle {
                objectName: "statusDot"
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 6
                width: 7
                height: 7
                radius: 3.5
                color: Theme[AlertRules.tint(root.alert.alertType || "")]
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    AlertEventLine {
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        alert: root.alert
                        Accessible.ignored: true
                    }
                    Trailing { spacing: 6 }
                }
                RecipientsLine {
                    objectName: "rowRecipients"
                    Accessible.ignored: true
                    visible: root.recipients.length > 0
                    Layout.topMargin: 1
                    Layout.fillWidth: true
                    clip: true
                    label: root.allPushed ? "Sent to" : "Queued for"
                    recipients: root.recipients
                }
            }
            Chevron {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 5
            }
        }
    }

    Component {
        id: partnerLayout
        ColumnLayout {
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                UserAvatarView {
                    avatarId: root.item.avatarId
                    initials: root.item.initials || ""
                    size: 14
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "actorName"
                    Layout.fillWidth: true
                    text: root.item.actorName || ""
                    font: Theme.systemFont(11, Font.Medium)
                    color: Theme.textSecondary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Trailing { spacing: 4 }
                Chevron {}
            }
            AlertEventLine {
                Layout.fillWidth: true
                alert: root.alert
                Accessible.ignored: true
            }
        }
    }
}
