import QtQuick
import Quelmo.Design

// A small remote image (favicons, service icons) from the shared image cache: memory, then disk,
// then the network. `placeholder` shows until the image is there, and stays when there is none.
Item {
    id: root

    property url url
    property real cornerRadius: 0
    property Component placeholder

    implicitWidth: 16
    implicitHeight: 16

    CachedImage {
        id: image
        anchors.fill: parent
        url: root.url
        cornerRadius: root.cornerRadius
        visible: hasImage
    }

    Loader {
        active: !image.hasImage && root.placeholder !== null
        sourceComponent: root.placeholder
    }
}
