import QtQuick

// The application's icon ("QuelmoAppIcon"), square; its rounded corners are part of the drawing
// (radius 5 at 24 points).
Item {
    id: root
    property real size: 24

    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        source: "QuelmoAppIcon.svg"
        sourceSize.width: root.size * 2
        sourceSize.height: root.size * 2
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
