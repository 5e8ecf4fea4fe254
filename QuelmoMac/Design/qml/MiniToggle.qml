import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// The application's on/off switch. It shows `isOn` and emits clicked(); it never changes `isOn`
// itself: the owner does, and passes the new value back in.
T.AbstractButton {
    id: control

    property bool isOn: false
    property real knobSize: 16

    implicitWidth: 34
    implicitHeight: 20
    padding: 2
    checkable: false
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: isOn

    background: Rectangle {
        radius: height / 2
        color: control.isOn ? Theme.accent : Theme.alpha(Theme.inverse, 0.12)
        Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    }

    contentItem: Item {
        Item {
            id: knob
            width: control.knobSize
            height: control.knobSize
            y: (control.availableHeight - height) / 2
            x: control.isOn ? control.availableWidth - width : 0
            Behavior on x { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }

            Rectangle { // shadow
                width: parent.width + 1
                height: parent.height + 1
                x: -0.5
                y: 0
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.1)
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "white"
            }
        }
    }

    FocusRing { radius: height / 2 }
}
