import QtQuick
import Quelmo.Design

// Put inside the view that reacts; its siblings read `color`:
//   HoverTint { id: tint; defaultColor: Theme.textSecondary; hoverColor: Theme.textPrimary }
//   Text { color: tint.color }
Item {
    id: root
    property color defaultColor
    property color hoverColor
    readonly property bool isHovered: hover.hovered
    property color color: isHovered ? hoverColor : defaultColor

    anchors.fill: parent
    Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    HoverHandler { id: hover }
}
