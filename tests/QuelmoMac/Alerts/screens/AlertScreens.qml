import QtQuick
import QtQuick.Layouts
import Quelmo.Alerts
import Quelmo.Design
import "../qml"
import "../qml/Fixtures.js" as F

// The alert screens and rows over fixed notes, one page at a time (show(page)), for pictures.
Item {
    id: root
    width: 600
    height: 560

    property string page: ""

    function show(name) { page = name }

    Component {
        id: conversationFake
        FakeAlertNotes {
            currentUserId: F.me
            explanationNotes: [F.explanation(false)]
            conversationNotes: F.thread(F.maya, "Maya", "fox", "MC", [["me", "Sounds fair. How did it go?", 200],
                                                                      ["maya", "Done and blocked again.", 60]]).notes
        }
    }
    Component {
        id: detailFake
        FakeAlertNotes {
            currentUserId: F.me
            explanationNotes: [F.explanation(true)]
            partnerThreads: [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Thanks for the heads-up. Everything fine?", 95],
                                                                   ["me", "All good, it is back on now.", 90]]),
                             F.thread(F.theo, "Theo", "owl", "TP", [["theo", "Saw this one, ping me if you need anything.", 40]])]
        }
    }

    Loader {
        anchors.fill: parent
        active: root.page === "conversation"
        sourceComponent: MacAlertConversationView {
            objectName: "screen"
            item: F.partnerItem({ alertType: "domain_toggled", message: "Unblocked reddit.com [Work laptop]", domain: "reddit.com",
                                  createdAt: F.minutesAgo(300) })
            viewModelComponent: conversationFake
            Component.onCompleted: openReply()
        }
    }
    Loader {
        anchors.fill: parent
        active: root.page === "detail" || root.page === "detail-focus"
        sourceComponent: MacAlertDetailView {
            objectName: "screen"
            item: F.ownItem()
            viewModelComponent: detailFake
        }
    }
    // A reply to Maya on its way while the live channel is off.
    Component {
        id: sendingFake
        FakeAlertNotes {
            currentUserId: F.me
            liveUpdatesOff: true
            sendingRecipients: [F.maya]
            partnerThreads: [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Thanks for the heads-up. Everything fine?", 95]])]
        }
    }
    Loader {
        anchors.fill: parent
        active: root.page === "replying"
        sourceComponent: MacAlertDetailView {
            objectName: "screen"
            item: F.ownItem([])
            viewModelComponent: sendingFake
            Component.onCompleted: {
                setReplyText(F.maya, "All good, it is back on now.")
                setThreadOpen(F.maya, true)
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: root.page === "rows"
        sourceComponent: Rectangle {
            id: rowsPage
            objectName: "screen"
            color: Theme.background
            readonly property var devices: [{ deviceId: "0A000000-0000-4000-8000-000000000000", deviceName: "Work laptop", platform: "macos" },
                                            { deviceId: "0B000000-0000-4000-8000-000000000000", deviceName: "Phone", platform: "ios" }]
            ColumnLayout {
                x: 20
                y: 16
                width: parent.width - 40
                spacing: 0
                Repeater {
                    model: [
                        Object.assign(F.ownItem([F.recipient("Maya", "fox", "MC", true), F.recipient("Theo", "owl", "TP", false)]),
                                      { alert: F.alert({ userId: F.me, alertType: "tunnel_disabled", createdAt: F.minutesAgo(3) }),
                                        deviceInfo: rowsPage.devices[0], noteCount: 4 }),
                        Object.assign(F.ownItem(), { alert: F.alert({ userId: F.me, alertType: "tunnel_enabled", createdAt: F.minutesAgo(95) }),
                                                     noteCount: 0 }),
                        Object.assign(F.partnerItem({ alertType: "domain_toggled", message: "Unblocked reddit.com [Work laptop]",
                                                      domain: "reddit.com", createdAt: F.minutesAgo(300) }),
                                      { deviceInfo: rowsPage.devices[1], noteCount: 2 }),
                        F.partnerItem({ alertType: "service_scheduled", message: "Scheduled TikTok M-F 9A-5P", serviceName: "TikTok",
                                        createdAt: F.minutesAgo(60 * 30) }),
                        F.partnerItem({ alertType: "safesearch_enabled", serviceName: "Google", createdAt: F.minutesAgo(60 * 24 * 3) }),
                        Object.assign(F.ownItem([]), { alert: F.alert({ userId: F.me, alertType: "lockdown_enabled", createdAt: F.minutesAgo(60 * 24 * 40) }),
                                                      noteCount: 1 }),
                        F.partnerItem({ alertType: "app_uninstalled", createdAt: F.minutesAgo(2) }),
                        F.partnerItem({ alertType: "custom_event", message: "Something the service said in its own words", createdAt: F.minutesAgo(10) }),
                    ]
                    ColumnLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 0
                        Rectangle {
                            visible: index > 0
                            Layout.fillWidth: true
                            implicitHeight: 0.5
                            color: Theme.border
                        }
                        AlertRow {
                            objectName: "row" + index
                            Layout.fillWidth: true
                            item: modelData
                            allDeviceInfos: rowsPage.devices
                        }
                    }
                }
            }
        }
    }
}
