import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// A time of day as a field: the hour and the minute are two parts that take digits, the arrow
// keys and the wheel, with a small stepper for the part last chosen. It shows `hour` and
// `minute` and reports changes through `edited`; the owner passes the new values back in.
// Its keyboard focus shows as every field's does, the ring around it; `label` names it. To a
// screen reader it is a spin box whose value is the time, said as it changes.
Rectangle {
    id: field

    property string label
    property int hour: 0
    property int minute: 0
    // Which part the keys and the stepper change: 0 hour, 1 minute.
    property int part: 0
    property string typed: ""
    // The time shown, "HH:MM": the field's value.
    readonly property string value: two(hour) + ":" + two(minute)
    // The same time as the number the keys step, minutes of the day: a screen reader says a
    // change of the value when this number changes.
    readonly property int numericValue: hour * 60 + minute

    signal edited(int hour, int minute)

    implicitWidth: 90
    implicitHeight: 24
    radius: 5
    color: Theme.backgroundAlt
    border.width: 1
    border.color: Theme.borderStrong
    activeFocusOnTab: true

    Accessible.role: Accessible.SpinBox
    Accessible.name: label

    FocusRing { cornerRadius: field.radius }

    function two(n) { return (n < 10 ? "0" : "") + n }
    function step(by) {
        typed = ""
        if (part === 0)
            edited((hour + by + 24) % 24, minute)
        else
            edited(hour, (minute + by + 60) % 60)
    }
    function type(digit) {
        typed = typed.length >= 2 ? String(digit) : typed + digit
        const value = parseInt(typed, 10)
        const wasHour = part === 0
        if (wasHour && typed.length === 2) {
            part = 1
            typed = ""
        }
        if (wasHour)
            edited(Math.min(value, 23), minute)
        else
            edited(hour, Math.min(value, 59))
    }

    Keys.onUpPressed: step(1)
    Keys.onDownPressed: step(-1)
    Keys.onLeftPressed: { part = 0; typed = "" }
    Keys.onRightPressed: { part = 1; typed = "" }
    Keys.onPressed: event => {
        if (event.text.length === 1 && event.text >= "0" && event.text <= "9") {
            type(parseInt(event.text, 10))
            event.accepted = true
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 4
        spacing: 0

        component Part: Text {
            id: partText
            textFormat: Text.PlainText
            property int index
            property int value
            text: field.two(value)
            font: Theme.monoFont(12)
            color: Theme.textPrimary
            Rectangle {
                anchors.fill: parent
                anchors.margins: -1
                z: -1
                radius: 3
                color: field.activeFocus && field.part === partText.index ? Theme.alpha(Theme.accent, 0.25) : "transparent"
            }
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    field.part = partText.index
                    field.typed = ""
                    field.forceActiveFocus()
                }
                onWheel: wheel => {
                    field.part = partText.index
                    field.step(wheel.angleDelta.y > 0 ? 1 : -1)
                }
            }
        }

        Part { objectName: "hourPart"; index: 0; value: field.hour }
        Text { textFormat: Text.PlainText; text: ":"; font: Theme.monoFont(12); color: Theme.textSecondary }
        Part { objectName: "minutePart"; index: 1; value: field.minute }
        Item { Layout.fillWidth: true }
        Item {
            objectName: "stepper"
            implicitWidth: 12
            implicitHeight: 18
            SymbolIcon {
                anchors.centerIn: parent
                width: 10
                height: 10
                name: "chevron.up.chevron.down"
                size: 8
                color: Theme.textTertiary
            }
            MouseArea {
                width: parent.width
                height: parent.height / 2
                onClicked: { field.forceActiveFocus(); field.step(1) }
            }
            MouseArea {
                y: parent.height / 2
                width: parent.width
                height: parent.height / 2
                onClicked: { field.forceActiveFocus(); field.step(-1) }
            }
        }
    }
}
