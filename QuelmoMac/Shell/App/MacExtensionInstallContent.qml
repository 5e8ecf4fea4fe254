import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Shell

// Step 1 of 2: installs the two daemons through the activator and shows how that goes. The gate
// moves on by itself once the activator reports them activated.
Item {
    id: root

    property var activator: null
    readonly property int state: activator ? activator.state : SystemExtensionActivator.Idle
    readonly property bool showsButton: state === SystemExtensionActivator.Idle
                                        || state === SystemExtensionActivator.NeedsApproval
                                        || state === SystemExtensionActivator.Failed

    function autoActivate() {
        if (root.activator && root.activator.state === SystemExtensionActivator.Idle)
            root.activator.activateExtensions()
    }
    function installAction() { root.activator.activateExtensions() }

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
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Install Extension"
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: "quelmo needs to install a system extension to filter DNS queries. You'll be asked to approve it in System Settings."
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
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: root.state !== SystemExtensionActivator.Idle
            spacing: 8

            readonly property color tint: {
                switch (root.state) {
                case SystemExtensionActivator.NeedsApproval: return Theme.warning
                case SystemExtensionActivator.Activated: return Theme.success
                case SystemExtensionActivator.Failed: return Theme.danger
                default: return Theme.textSecondary
                }
            }
            readonly property bool activated: root.state === SystemExtensionActivator.Activated
            onActivatedChanged: statusFade.restart()
            NumberAnimation {
                id: statusFade
                target: status; property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.InOutQuad
            }

            BusyIndicator {
                objectName: "spinner"
                visible: root.state === SystemExtensionActivator.Activating
                running: visible
                implicitWidth: 18
                implicitHeight: 18
            }
            SymbolIcon {
                visible: root.state !== SystemExtensionActivator.Activating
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
            Text {
                objectName: "statusText"
                Layout.maximumWidth: 300
                wrapMode: Text.WordWrap
                font: Theme.body14
                color: status.tint
                text: {
                    switch (root.state) {
                    case SystemExtensionActivator.Activating: return "Installing..."
                    case SystemExtensionActivator.NeedsApproval: return "Approve in System Settings > Privacy & Security"
                    case SystemExtensionActivator.Activated: return "Extension installed"
                    case SystemExtensionActivator.Failed: return root.activator ? root.activator.failureMessage : ""
                    default: return ""
                    }
                }
            }
        }

        QuelmoPrimaryButton {
            objectName: "setupPrimaryAction"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: root.showsButton
            text: "Install Extension"
            onClicked: root.installAction()
        }
    }
}
