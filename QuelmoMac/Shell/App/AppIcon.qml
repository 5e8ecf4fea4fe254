import QtQuick

// The application's icon ("QuelmoAppIcon"), square; its rounded corners are part of the drawing
// (radius 5 at 24 points).
Image {
    property real size: 24

    width: size
    height: size
    source: "QuelmoAppIcon.svg"
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    fillMode: Image.PreserveAspectFit
    smooth: true
}
