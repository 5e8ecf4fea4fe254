import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design

// The tray popover: protection at a glance, its switch, the way to the window, sign-out and
// quit. It loads nothing: everything comes from the services' published state.
Item {
    id: root

    property var authService: null
    property var proxyManager: null
    property var contentFilterManager: null
    property bool showSignOutConfirm: false

    signal openApp()
    signal quitRequested()

    readonly property bool isLoading: proxyManager ? proxyManager.isLoading : false
    readonly property bool isProtected: !!proxyManager && !!contentFilterManager
                                        && proxyManager.isEnabled && contentFilterManager.isEnabled
    readonly property string statusText: isLoading ? (isProtected ? "Disabling..." : "Enabling...")
                                                   : (isProtected ? "Protected" : "Unprotected")
    readonly property color statusColor: isLoading ? Theme.textTertiary : (isProtected ? Theme.accent : Theme.danger)

    function toggleAction() { root.proxyManager.toggle() }
    function signOutAction() {
        root.showSignOutConfirm = false
        root.authService.startSignOut()
    }

    implicitWidth: 280
    implicitHeight: column.implicitHeight

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    component MenuRow: Item {
        id: row
        property string icon
        property string title
        property bool destructive: false
        property string shortcutKey: ""
        signal activated()

        Layout.fillWidth: true
        implicitHeight: rowLayout.implicitHeight + 16

        HoverHighlight {
            cornerRadius: 0
            hoverColor: Theme.alpha(Theme.textPrimary, 0.04)
        }
        RowLayout {
            id: rowLayout
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 8
            Item {
                implicitWidth: 20
                implicitHeight: 14
                SymbolIcon {
                    anchors.centerIn: parent
                    name: row.icon
                    size: 12
                    weight: Font.Medium
                    width: 14
                    height: 14
                    color: row.destructive ? Theme.danger : Theme.textSecondary
                }
            }
            Text {
                text: row.title
                font: Theme.body14
                color: row.destructive ? Theme.danger : Theme.textPrimary
            }
            Item { Layout.fillWidth: true }
            Row {
                visible: row.shortcutKey !== ""
                spacing: 2
                Text { text: "⌘"; font: Theme.systemFont(11); color: Theme.textTertiary }
                Text { text: row.shortcutKey; font: Theme.monoFont(11, Font.Medium); color: Theme.textTertiary }
            }
        }
        MouseArea {
            anchors.fill: parent
            onClicked: row.activated()
        }
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            spacing: 10

            RowLayout {
                spacing: 8
                AppIcon { size: 28 }
                ColumnLayout {
                    spacing: 1
                    Text {
                        text: "quelmo"
                        font: Theme.tracked(Theme.serif20, -0.3)
                        color: Theme.textPrimary
                    }
                    Text {
                        objectName: "statusText"
                        text: root.statusText
                        font: Theme.tracked(Theme.mono11Medium, 0.8)
                        color: root.statusColor
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Item {
                implicitWidth: 34
                implicitHeight: 20
                BusyIndicator {
                    objectName: "busy"
                    anchors.centerIn: parent
                    visible: root.isLoading
                    running: visible
                    width: 20
                    height: 20
                }
                MiniToggle {
                    objectName: "protectionSwitch"
                    anchors.fill: parent
                    visible: !root.isLoading
                    isOn: root.isProtected
                    knobSize: 16
                    padding: 2
                    onClicked: root.toggleAction()
                }
            }
        }

        Divider {}

        // DNS status
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            spacing: 6
            Rectangle {
                objectName: "statusDot"
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: root.isProtected ? Theme.success : Theme.alpha(Theme.textTertiary, 0.5)
            }
            Text {
                objectName: "dnsStatusText"
                text: root.isProtected ? "DNS protection active" : "DNS protection disabled"
                font: Theme.caption12
                color: Theme.textSecondary
            }
            Item { Layout.fillWidth: true }
        }

        Divider {}

        // Actions, or the sign-out confirmation in their place
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            visible: !root.showSignOutConfirm

            MenuRow {
                objectName: "openRow"
                icon: "macwindow"
                title: "Open Quelmo"
                onActivated: root.openApp()
            }
            MenuRow {
                objectName: "signOutRow"
                visible: !!root.authService && root.authService.isAuthenticated
                icon: "rectangle.portrait.and.arrow.right"
                title: "Sign Out"
                destructive: true
                onActivated: root.showSignOutConfirm = true
            }
            Divider {
                Layout.leftMargin: 8
                Layout.rightMargin: 8
            }
            MenuRow {
                objectName: "quitRow"
                icon: "power"
                title: "Quit Quelmo"
                shortcutKey: "Q"
                onActivated: root.quitRequested()
            }
        }

        ColumnLayout {
            objectName: "signOutConfirm"
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10
            visible: root.showSignOutConfirm

            Text {
                text: "Sign Out"
                font: Theme.body14Medium
                color: Theme.textPrimary
            }
            Text {
                Layout.fillWidth: true
                text: "This will disable DNS protection and sign you out. Your partners will be notified."
                font: Theme.caption12
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                QuelmoSecondaryButton {
                    objectName: "cancelSignOut"
                    text: "Cancel"
                    onClicked: root.showSignOutConfirm = false
                }
                QuelmoPrimaryButton {
                    objectName: "confirmSignOut"
                    isDestructive: true
                    text: "Sign Out"
                    onClicked: root.signOutAction()
                }
            }
        }
    }
}
