import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// The first-run explainer: for now one page with a button that continues to sign-in.
Item {
    id: root

    // The person continued past the explainer.
    signal continueRequested()
    property int step: 0
    readonly property int totalSteps: 4

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(360, parent.width)
        spacing: 16

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Welcome to quelmo"
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: "Block distractions and stay accountable to the people you trust."
            font: Theme.body16
            color: Theme.textSecondary
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        QuelmoPrimaryButton {
            objectName: "setupPrimaryAction"
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: "Continue"
            onClicked: root.continueRequested()
        }
    }
}
