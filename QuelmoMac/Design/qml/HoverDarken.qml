import QtQuick
import Quelmo.Design

// Put inside the view that reacts: a 5 % veil over it while the pointer is over it, white in the
// dark appearance and black in the light one. It takes no clicks.
Rectangle {
    id: root
    property real cornerRadius: 8
    readonly property bool isHovered: hover.hovered

    anchors.fill: parent
    z: 1000
    radius: cornerRadius
    color: Theme.dark ? "white" : "black"
    opacity: isHovered ? 0.05 : 0
    Behavior on opacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    HoverHandler { id: hover }
}
