import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// The top bar of the alert screens: the back button and the title in the display face.
RowLayout {
    id: root

    property string title
    // Shown under the title when the alert's live notes could not be followed.
    property string note

    signal back()

    spacing: 12

    MacBackButton {
        objectName: "backButton"
        Layout.alignment: Qt.AlignVCenter
        onClicked: root.back()
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        QuelmoText {
            heading: true
            objectName: "screenTitle"
            Layout.fillWidth: true
            text: root.title
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
            elide: Text.ElideRight
        }
        QuelmoMessage {
            objectName: "liveUpdatesOff"
            text: root.note
            font: Theme.mono10
            color: Theme.textTertiary
        }
    }
}
