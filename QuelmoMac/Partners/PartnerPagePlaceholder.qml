import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// A page of the partners screen whose own screen is not part of the application yet: its title,
// the partner it belongs to and the way back.
Rectangle {
    id: root

    property string title
    property string subtitle
    signal back()

    color: Theme.background

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 36
        spacing: 16

        RowLayout {
            spacing: 12
            MacBackButton {
                objectName: "backButton"
                onClicked: root.back()
            }
            Column {
                spacing: 2
                Text {
                    text: root.title
                    font: Theme.serif24
                    color: Theme.textPrimary
                }
                Text {
                    text: root.subtitle
                    font: Theme.body14
                    color: Theme.textSecondary
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
