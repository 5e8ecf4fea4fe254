import QtQuick
import Quelmo.Design

// Put inside the view that reacts: a rounded fill behind its content while the pointer is over it.
Rectangle {
    id: root
    property real cornerRadius: 8
    property color hoverColor
    readonly property bool isHovered: hover.hovered

    anchors.fill: parent
    z: -1
    radius: cornerRadius
    color: hoverColor
    opacity: isHovered ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    HoverHandler { id: hover }
}
