import QtQuick
import Quelmo.Design

// Caption above a group of rows, in spaced capitals, with the count in a pill when above zero.
// A screen reader reads it as the heading of the group, with its count.
Row {
    id: root

    property string text
    property var count: undefined   // an integer, or undefined for none

    spacing: 6

    QuelmoText {
        heading: true
        Accessible.name: countPill.visible ? text + ", " + countText.text : text
        anchors.verticalCenter: parent.verticalCenter
        text: root.text.toLocaleUpperCase()
        font: Theme.tracked(Theme.mono11Medium, 1.2)
        color: Theme.textSecondary
    }

    Rectangle {
        id: countPill
        anchors.verticalCenter: parent.verticalCenter
        visible: typeof root.count === "number" && root.count > 0
        implicitWidth: countText.implicitWidth + 12
        implicitHeight: countText.implicitHeight + 4
        radius: height / 2
        color: Theme.accentTint
        Text {
            id: countText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: typeof root.count === "number" ? Math.trunc(root.count).toString() : ""
            font: Theme.mono11Medium
            color: Theme.textTertiary
        }
    }
}
