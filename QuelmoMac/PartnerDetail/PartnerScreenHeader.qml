import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// The top of the partner screens: back, a title in the display face with a line under it, and
// the refresh button. The dashboard puts the partner's avatar and relation here instead.
RowLayout {
    id: root

    property string title
    // The title as a screen reader says it, where the drawn one leaves out whose page it is.
    property string spokenTitle
    property string subtitle
    property bool isLoading: false
    // Placed between the back button and the titles.
    property alias leading: leadingSlot.data
    // Replaces the subtitle line when set.
    property alias below: belowSlot.data

    signal back()
    signal refresh()

    spacing: 12

    MacBackButton {
        objectName: "backButton"
        Layout.alignment: Qt.AlignVCenter
        onClicked: root.back()
    }
    Item {
        id: leadingSlot
        Layout.alignment: Qt.AlignVCenter
        visible: children.length > 0
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 2
        QuelmoText {
            heading: true
            objectName: "screenTitle"
            Layout.fillWidth: true
            Accessible.name: root.spokenTitle || root.title
            text: root.title
            font: Theme.tracked(Theme.displayItalic36, -1)
            color: Theme.textPrimary
            elide: Text.ElideRight
        }
        QuelmoText {
            objectName: "screenSubtitle"
            Layout.fillWidth: true
            visible: belowSlot.children.length === 0 && text !== ""
            text: root.subtitle
            font: Theme.body14
            color: Theme.textSecondary
            elide: Text.ElideRight
        }
        Item {
            id: belowSlot
            visible: children.length > 0
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
    MacRefreshButton {
        objectName: "refreshButton"
        Layout.alignment: Qt.AlignVCenter
        isLoading: root.isLoading
        onClicked: root.refresh()
    }
}
