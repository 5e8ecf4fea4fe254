import QtQuick
import Quelmo.Design

// The application's on/off switch. It shows `isOn` and emits clicked(); it never changes `isOn`
// itself: the owner does, and passes the new value back in. A screen reader says it checked or
// not as it is drawn. Name it by the setting it switches and what for (`Accessible.name`).
QuelmoPressable {
    id: control

    property bool isOn: false
    property real knobSize: 16

    implicitWidth: 34
    implicitHeight: 20
    padding: 2
    checkable: true
    showsChecked: isOn
    cornerRadius: height / 2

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
}
