import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Blocklist

// One blocked domain or service: its pill (icon and name), its schedule and device badges, its
// switch for this machine and its remove button. The whole row lights up under the pointer.
Item {
    id: row

    property bool isService: false
    property string entryId
    property string name
    property bool isActive
    property string iconUrl
    property string scheduleSummary
    property string scheduleWords
    // The schedule's JSON form as a map, or null: its time zone is said with the summary.
    property var schedule: null
    // What the device badge shows: null (every device) or a list of ids.
    property var badgeDeviceIds: null
    property bool activeOnThisDevice
    property bool isToggling
    property var allDevices: []
    property string thisDeviceId
    // The switch waits for the user's device list (see the view model).
    property bool canToggle: true

    signal scheduleTapped()
    signal devicesPicked(var deviceIds)
    signal toggled()
    signal removed()

    readonly property color pillColor: isService ? Theme.warningStrong : Theme.textPrimary

    Layout.fillWidth: true
    implicitHeight: content.implicitHeight + 12

    HoverHighlight {
        cornerRadius: 0
        hoverColor: Theme.alpha(Theme.textPrimary, 0.04)
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 10

        // The pill is the one item that gives way when the row is short of room: the badges,
        // the switch and the trash keep their size and stay inside the margin.
        Rectangle {
            objectName: "namePill"
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.minimumWidth: 72
            implicitWidth: pill.implicitWidth + 20
            implicitHeight: pill.implicitHeight + 10
            radius: 6
            color: Theme.alpha(row.pillColor, row.isService ? 0.06 : 0.05)
            border.width: Theme.hairline(Screen.devicePixelRatio)
            border.color: Theme.alpha(row.pillColor, row.isService ? 0.12 : 0.08)

            RowLayout {
                id: pill
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 7
                CachedAsyncImage {
                    objectName: "entryIcon"
                    implicitWidth: 14
                    implicitHeight: 14
                    url: row.iconUrl
                    cornerRadius: 3
                    placeholder: Component {
                        Rectangle {
                            width: 14
                            height: 14
                            radius: 3
                            color: Theme.alpha(row.pillColor, row.isService ? 0.15 : 0.12)
                        }
                    }
                }
                MiddleElidedText {
                    objectName: "entryName"
                    Layout.fillWidth: true
                    fullText: row.name
                    font: Theme.mono14
                    color: Theme.textPrimary
                }
            }
        }

        Item { Layout.fillWidth: true }

        ScheduleBadge {
            objectName: "scheduleBadge"
            summary: row.scheduleSummary
            spokenSummary: row.scheduleWords
            subject: row.name
            zone: row.schedule && row.schedule.type === "scheduled" ? Blocklist.timeZoneLabel(Blocklist.timeZoneId(row.schedule)) : ""
            isActive: row.isActive
            onTapped: row.scheduleTapped()
        }

        DeviceBadge {
            objectName: "deviceBadge"
            deviceIds: row.badgeDeviceIds
            allDevices: row.allDevices
            thisDeviceId: row.thisDeviceId
            entryName: row.name
            onUpdate: ids => row.devicesPicked(ids)
        }

        Item {
            implicitWidth: 34
            implicitHeight: 20
            QuelmoSpinner {
                objectName: "toggleSpinner"
                anchors.centerIn: parent
                width: 16
                height: 16
                visible: row.entryId.length > 0 && row.isToggling
                running: visible
            }
            MiniToggle {
                objectName: "entrySwitch"
                anchors.fill: parent
                visible: !(row.entryId.length > 0 && row.isToggling)
                isOn: row.activeOnThisDevice
                enabled: row.canToggle
                opacity: enabled ? 1 : 0.5
                Accessible.name: "Block " + row.name + " on this computer"
                onClicked: row.toggled()
            }
        }

        QuelmoPressable {
            objectName: "removeButton"
            implicitWidth: 16
            implicitHeight: 16
            cornerRadius: 3
            Accessible.name: "Remove " + row.name
            onClicked: row.removed()
            HoverTint {
                id: trashTint
                defaultColor: Theme.textTertiary
                hoverColor: Theme.danger
            }
            SymbolIcon {
                anchors.centerIn: parent
                width: 13
                height: 13
                name: "trash"
                size: 11
                color: trashTint.color
            }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }
    }
}
