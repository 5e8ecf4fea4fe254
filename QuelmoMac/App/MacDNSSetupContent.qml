import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Step 2 of 2: one press provisions the resolver client, registers this machine and switches the
// DNS proxy and the content filter on. The gate decides when setup is over. Return presses the
// button.
FocusScope {
    id: root

    // Makes the step's view model (isProvisioning, errorMessage, enableProtection(), completed()).
    property Component viewModelComponent: null
    property var viewModel: viewModelComponent ? viewModelComponent.createObject(root) : null

    // Setup ran through.
    signal complete()

    ScreenKeys.primaryAction: button

    Connections {
        target: root.viewModel
        function onCompleted() { root.complete() }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(360, parent.width)
        spacing: 16

        GhostMascotView {
            objectName: "mascot"
            Layout.alignment: Qt.AlignHCenter
            isConnected: false
            isTransitioning: true
        }
        QuelmoText {
            heading: true
            Layout.alignment: Qt.AlignHCenter
            text: "Enable Protection"
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
        }
        QuelmoText {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: "quelmo will set up content blocking to protect you across all apps and browsers."
            font: Theme.tracked(Theme.body16, -0.2)
            color: Theme.textSecondary
            lineHeightMode: Text.FixedHeight
            lineHeight: font.pixelSize + 8
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        QuelmoMessage {
            objectName: "errorText"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: root.viewModel ? root.viewModel.errorMessage : ""
            font: Theme.body14
            color: Theme.dangerText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        QuelmoPrimaryButton {
            id: button
            objectName: "setupPrimaryAction"
            readonly property bool busy: !!root.viewModel && root.viewModel.isProvisioning
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            enabled: !busy
            isBusy: busy
            // The step's button has the keyboard, and has it again once the work is over.
            focus: true
            onEnabledChanged: if (enabled && root.activeFocus && !activeFocus) forceActiveFocus()
            text: "Enable Protection"
            onClicked: root.viewModel.enableProtection()
        }
    }
}
