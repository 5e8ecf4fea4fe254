import QtQuick
import QtQuick.Controls.Basic
import Quelmo.Design

// Shown while the session check runs.
Rectangle {
    objectName: "loadingView"
    color: Theme.background

    Column {
        anchors.centerIn: parent
        spacing: 8

        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Loading..."
            font: Theme.body14
            color: Theme.textSecondary
        }
    }
}
