import QtQuick
import Quelmo.Design

// The keyboard focus ring: an accent outline just outside its parent, shown while `target` (the
// parent, unless set) has the focus from the keyboard: a control's `visualFocus`, or a focus that
// came while the person was using the keyboard. The latter keeps a control's ring when its focus
// comes back without Tab after a key: a switch disabled while its save runs, a button while it
// is busy, a button whose menu closed. Put it inside the item it goes around; set `cornerRadius`
// to that item's corner radius.
// A line of the background's colour runs inside the ring, so the ring stands apart from an
// accent-filled control (a switched-on switch) and from tinted rows alike.
Rectangle {
    id: ring

    property Item target: parent
    property real offset: 3
    property real cornerRadius: 3
    // A plain item's focus came from the keyboard (KeyboardFocus): decided when it comes.
    property bool keyboardGave: false
    readonly property bool shown: !!target && (target.visualFocus === true || target.activeFocus && keyboardGave)

    objectName: "focusRing"
    x: -offset
    y: -offset
    width: parent ? parent.width + 2 * offset : 0
    height: parent ? parent.height + 2 * offset : 0
    z: 100
    radius: Math.max(0, cornerRadius + offset)
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: shown

    function follow() { keyboardGave = !!target && target.activeFocus && KeyboardFocus.fromKeyboard() }
    Component.onCompleted: follow()
    Connections {
        target: ring.target
        function onActiveFocusChanged() { ring.follow() }
    }

    Rectangle {
        anchors.fill: parent
        anchors.margins: ring.border.width
        radius: Math.max(0, ring.radius - ring.border.width)
        color: "transparent"
        border.width: 1
        border.color: Theme.background
    }
}
