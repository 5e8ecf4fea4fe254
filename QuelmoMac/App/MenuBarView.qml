import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Shell

// The tray popover: protection at a glance, its switch, the way to the window, sign-out and
// quit. It loads nothing: everything comes from the services' published state. Tab walks its
// controls, Space or Return presses one, Escape closes the sign-out question, else the popover.
FocusScope {
    id: root

    property var authService: null
    property var proxyManager: null
    property var contentFilterManager: null
    property var activator: null
    property bool showSignOutConfirm: false
    // The quit key as this desktop writes it.
    property string quitShortcutText: DesktopKeys.quitText

    signal openApp()
    signal quitRequested()
    signal closeRequested()

    ScreenKeys.onEscapePressed: {
        if (root.showSignOutConfirm)
            root.showSignOutConfirm = false
        else
            root.closeRequested()
    }

    readonly property bool isLoading: proxyManager ? proxyManager.isLoading : false
    // Both configurations switched on: what the switch shows and flips.
    readonly property bool isSwitchedOn: !!proxyManager && !!contentFilterManager
                                         && proxyManager.isEnabled && contentFilterManager.isEnabled
    // Protected only while the DNS proxy daemon serves ("off", "starting", "protected", "notRunning").
    readonly property string protectionStatus: proxyManager ? proxyManager.protectionStatus : "off"
    readonly property bool isProtected: protectionStatus === "protected"
    readonly property bool isStarting: protectionStatus === "starting"
    readonly property string statusText: isLoading ? (isSwitchedOn ? "Disabling..." : "Enabling...")
                                                   : ProtectionWords.statusText(protectionStatus)
    readonly property color statusColor: isLoading ? Theme.textTertiary : Theme[ProtectionWords.colorRole(protectionStatus)]
    // Signed in, both services installed and this computer registered for filtering: until then
    // protection has nothing to run with, so the switch can only turn it off.
    readonly property bool setupComplete: !!authService && authService.isAuthenticated && authService.onboardingComplete
                                          && !!activator && activator.isActivated
    readonly property bool canSwitch: setupComplete || isSwitchedOn
    readonly property string dnsStatusText: {
        if (!canSwitch)
            return "Finish setting up Quelmo in its window to turn on protection."
        if (isProtected)
            return "DNS protection active"
        if (isStarting)
            return "DNS protection is starting..."
        return ProtectionWords.reason(protectionStatus, proxyManager ? proxyManager.notRunningReason : "")
    }

    function toggleAction() {
        if (root.canSwitch)
            root.proxyManager.toggle()
    }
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

    component Divider: Hairline {}

    component MenuRow: QuelmoPressable {
        id: row
        property string symbol
        property string title
        property bool destructive: false
        property string shortcutText: ""
        signal activated()

        Layout.fillWidth: true
        implicitHeight: rowLayout.implicitHeight + 16
        cornerRadius: 4
        focusRingOffset: -2
        hoverEnabled: false // the highlight reports the pointer
        Accessible.name: title
        Accessible.description: shortcutText
        onClicked: row.activated()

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
                    name: row.symbol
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
                color: row.destructive ? Theme.dangerText : Theme.textPrimary
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "shortcutHint"
                visible: row.shortcutText !== ""
                text: row.shortcutText
                font: Theme.monoFont(11, Font.Medium)
                color: Theme.textTertiary
            }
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
                    QuelmoText {
                        heading: true
                        text: "quelmo"
                        font: Theme.tracked(Theme.serif20, -0.3)
                        color: Theme.textPrimary
                    }
                    QuelmoText {
                        objectName: "statusText"
                        text: root.statusText
                        font: Theme.tracked(Theme.mono11Medium, 0.8)
                        color: Theme.textColor(root.statusColor)
                    }
                }
            }
            Item { Layout.fillWidth: true }
            Item {
                implicitWidth: 34
                implicitHeight: 20
                QuelmoSpinner {
                    objectName: "busy"
                    anchors.centerIn: parent
                    visible: root.isLoading
                    running: visible
                    width: 20
                    height: 20
                }
                MiniToggle {
                    objectName: "protectionSwitch"
                    Accessible.name: "Protection"
                    anchors.fill: parent
                    visible: !root.isLoading
                    enabled: root.canSwitch
                    opacity: enabled ? 1 : 0.5
                    isOn: root.isSwitchedOn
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
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 5
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: root.isProtected ? Theme.success
                     : root.protectionStatus === "notRunning" ? Theme.warning : Theme.alpha(Theme.textTertiary, 0.5)
            }
            QuelmoText {
                objectName: "dnsStatusText"
                Layout.fillWidth: true
                text: root.dnsStatusText
                font: Theme.caption12
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
            }
        }

        Divider {}

        // Actions, or the sign-out confirmation in their place
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            visible: !root.showSignOutConfirm

            MenuRow {
                objectName: "openRow"
                symbol: "macwindow"
                title: "Open Quelmo"
                onActivated: root.openApp()
            }
            MenuRow {
                objectName: "signOutRow"
                visible: !!root.authService && root.authService.isAuthenticated
                symbol: "rectangle.portrait.and.arrow.right"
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
                symbol: "power"
                title: "Quit Quelmo"
                shortcutText: root.quitShortcutText
                onActivated: root.quitRequested()
            }
        }

        ColumnLayout {
            objectName: "signOutConfirm"
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10
            visible: root.showSignOutConfirm
            Accessible.role: Accessible.Grouping
            Accessible.name: "Sign Out"
            // The question takes the keyboard, on the harmless answer.
            onVisibleChanged: if (visible && root.activeFocus) cancelSignOut.forceActiveFocus()

            QuelmoText {
                heading: true
                text: "Sign Out"
                font: Theme.body14Medium
                color: Theme.textPrimary
            }
            // Said as it appears, with the keyboard on Cancel.
            QuelmoMessage {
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
                    id: cancelSignOut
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
