import QtQuick
import Quelmo.Design

// Put inside the view that reacts: fades it to 70 % while the pointer is over it. Draws no line.
Item {
    id: root
    readonly property bool isHovered: hover.hovered
    property real contentOpacity: isHovered ? 0.7 : 1

    anchors.fill: parent
    Behavior on contentOpacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    HoverHandler { id: hover }
    Binding { target: root.parent; property: "opacity"; value: root.contentOpacity }
}
