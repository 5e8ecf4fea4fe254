import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Shell

// Step 1 of 2: sets up the two daemons through the activator and shows how that goes. On this
// system a daemon that is installed but switched off waits for an administrator: the button
// then asks for that approval (the system's password prompt) and looks again. The gate moves on
// by itself once the activator reports both activated. Return presses the button.
FocusScope {
    id: root

    property var activator: null
    readonly property int state: activator ? activator.state : SystemExtensionActivator.Idle
    readonly property bool approving: !!activator && activator.isApproving
    readonly property bool showsButton: !approving && (state === SystemExtensionActivator.Idle
                                                       || state === SystemExtensionActivator.NeedsApproval
                                                       || state === SystemExtensionActivator.Failed)

    ScreenKeys.primaryAction: button

    function autoActivate() {
        if (root.activator && root.activator.state === SystemExtensionActivator.Idle)
            root.activator.activateExtensions()
    }
    function installAction() {
        if (root.state === SystemExtensionActivator.NeedsApproval)
            root.activator.approveExtensions()
        else
            root.activator.activateExtensions()
    }

    // After the current turn: a launch task that is about to submit the requests goes first.
    Component.onCompleted: Qt.callLater(autoActivate)

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(360, parent.width)
        spacing: 16

        SectionLabel {
            Layout.alignment: Qt.AlignHCenter
            text: "Step 1 of 2"
        }
        GhostMascotView {
            objectName: "mascot"
            Layout.alignment: Qt.AlignHCenter
            isConnected: false
            isTransitioning: true
        }
        QuelmoText {
            heading: true
            Layout.alignment: Qt.AlignHCenter
            text: "Install Extension"
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
        }
        QuelmoText {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: "quelmo needs its two system services to filter DNS queries. You may be asked for an administrator's password to switch them on."
            font: Theme.tracked(Theme.body16, -0.2)
            color: Theme.textSecondary
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize + 8
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        // The status line
        RowLayout {
            id: status
            objectName: "statusLine"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 360
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: root.state !== SystemExtensionActivator.Idle
            spacing: 8

            readonly property bool busy: root.state === SystemExtensionActivator.Activating || root.approving
            // The state's colour ("" while busy or idle): the icon's, and in its text form, deep or
            // light enough to read, the status line's.
            readonly property string tone: {
                if (busy)
                    return ""
                switch (root.state) {
                case SystemExtensionActivator.NeedsApproval: return "warning"
                case SystemExtensionActivator.Activated: return "success"
                case SystemExtensionActivator.Failed: return "danger"
                default: return ""
                }
            }
            readonly property color tint: tone === "" ? Theme.textSecondary : Theme[tone]
            readonly property color textTint: tone === "" ? Theme.textSecondary : Theme[tone + "Text"]
            readonly property bool activated: root.state === SystemExtensionActivator.Activated
            onActivatedChanged: statusFade.restart()
            NumberAnimation {
                id: statusFade
                target: status; property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.InOutQuad
            }

            QuelmoSpinner {
                objectName: "spinner"
                Layout.alignment: Qt.AlignTop
                visible: status.busy
                running: visible
                implicitWidth: 18
                implicitHeight: 18
            }
            SymbolIcon {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                visible: !status.busy
                width: 16
                height: 16
                size: 14
                color: status.tint
                name: {
                    switch (root.state) {
                    case SystemExtensionActivator.NeedsApproval: return "exclamationmark.triangle"
                    case SystemExtensionActivator.Activated: return "checkmark.circle.fill"
                    default: return "xmark.circle.fill"
                    }
                }
            }
            // Said as it changes: what is under way, done, or why it failed.
            QuelmoMessage {
                objectName: "statusText"
                Layout.fillWidth: true
                Layout.maximumWidth: 300
                wrapMode: Text.WordWrap
                font: Theme.body14
                color: status.textTint
                text: {
                    if (root.approving)
                        return "Waiting for the administrator's approval..."
                    switch (root.state) {
                    case SystemExtensionActivator.Activating: return "Installing..."
                    case SystemExtensionActivator.NeedsApproval: return "Quelmo's services are installed but switched off. Switch them on to continue."
                    case SystemExtensionActivator.Activated: return "Extension installed"
                    case SystemExtensionActivator.Failed: return root.activator ? root.activator.failureText : ""
                    default: return ""
                    }
                }
            }
        }

        // Why the last request for approval came to nothing.
        QuelmoMessage {
            objectName: "approvalError"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: root.activator && root.state === SystemExtensionActivator.NeedsApproval && !root.approving
                  ? root.activator.approvalError : ""
            font: Theme.body14
            color: Theme.dangerText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        QuelmoPrimaryButton {
            id: button
            objectName: "setupPrimaryAction"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: root.showsButton
            // The step's button has the keyboard, and has it again when it comes back.
            focus: true
            onVisibleChanged: if (visible && root.activeFocus && !activeFocus) forceActiveFocus()
            text: {
                switch (root.state) {
                case SystemExtensionActivator.NeedsApproval: return "Switch On"
                case SystemExtensionActivator.Failed: return "Try Again"
                default: return "Install Extension"
                }
            }
            onClicked: root.installAction()
        }
    }
}
