import QtQuick
import Quelmo.Design

// The keyboard focus ring: an accent outline just outside its parent, shown while the parent has
// the focus from the keyboard (a control's `visualFocus`; `activeFocus` for plain items). Put it
// inside the item that takes the focus; set `cornerRadius` to the item's corner radius.
// A line of the background's colour runs inside the ring, so the ring stands apart from an
// accent-filled control (a switched-on switch) and from tinted rows alike.
Rectangle {
    id: ring

    property Item target: parent
    property real offset: 3
    property real cornerRadius: 3
    readonly property bool shown: !!target && (target.visualFocus !== undefined ? target.visualFocus : target.activeFocus)

    objectName: "focusRing"
    x: -offset
    y: -offset
    width: target ? target.width + 2 * offset : 0
    height: target ? target.height + 2 * offset : 0
    z: 100
    radius: Math.max(0, cornerRadius + offset)
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: shown

    Rectangle {
        anchors.fill: parent
        anchors.margins: ring.border.width
        radius: Math.max(0, ring.radius - ring.border.width)
        color: "transparent"
        border.width: 1
        border.color: Theme.background
    }
}
