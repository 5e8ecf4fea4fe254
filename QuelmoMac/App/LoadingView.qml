import QtQuick
import Quelmo.Design

// Shown while the session check runs.
Rectangle {
    objectName: "loadingView"
    color: Theme.background

    Column {
        anchors.centerIn: parent
        spacing: 8

        QuelmoSpinner {
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: 32
            implicitHeight: 32
            running: true
        }
        QuelmoText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Loading..."
            font: Theme.body14
            color: Theme.textSecondary
        }
    }
}
