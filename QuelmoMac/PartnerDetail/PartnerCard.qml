import QtQuick
import Quelmo.Design

// The partner screens' card: content on the surface colour in a rounded frame with a hairline
// border and a faint shadow. Children go in `content`, laid out by the caller.
Item {
    id: root

    property real radius: 14
    property real topPadding: 14
    property real bottomPadding: 14
    property real leftPadding: 14
    property real rightPadding: 14
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + leftPadding + rightPadding
    implicitHeight: holder.childrenRect.height + topPadding + bottomPadding

    Rectangle {
        anchors.fill: frame
        anchors.topMargin: 1
        anchors.bottomMargin: -1
        radius: root.radius
        color: Qt.rgba(0, 0, 0, 0.02)
    }
    Rectangle {
        id: frame
        anchors.fill: parent
        radius: root.radius
        color: Theme.surface
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: Theme.borderStrong
    }
    Item {
        id: holder
        x: root.leftPadding
        y: root.topPadding
        width: root.width - root.leftPadding - root.rightPadding
        height: root.height - root.topPadding - root.bottomPadding
    }
}
