import QtQuick
import Quelmo.Design

// A small on/off label: status "on", "off", or "transition" from `from` to `to` (true is on).
// A screen reader reads its words, with what they are about when it says `subject`
// ("Safe browsing is ON"): a lone "ON" is too short for a screen reader to read with its page.
Item {
    id: root

    property string subject: ""
    readonly property string words: isTransition ? qsTr("%1 to %2").arg(fromText.text).arg(toText.text) : pillText.text
    Accessible.role: Accessible.StaticText
    Accessible.name: subject ? qsTr("%1 is %2").arg(subject).arg(words) : words

    property string status: "off"
    property bool from: false
    property bool to: false
    property color tintColor: Theme.accent

    readonly property bool isTransition: status === "transition"
    implicitWidth: isTransition ? transition.implicitWidth : pill.implicitWidth + 16
    implicitHeight: isTransition ? transition.implicitHeight : pill.implicitHeight + 8

    Rectangle {
        anchors.fill: parent
        visible: !root.isTransition
        radius: 6
        color: root.status === "on" ? Theme.alpha(root.tintColor, 0.08) : Theme.alpha(Theme.textPrimary, 0.03)
        border.width: root.status === "on" ? 0.5 : 0
        border.color: Theme.alpha(root.tintColor, 0.12)
    }

    Row {
        id: pill
        visible: !root.isTransition
        anchors.centerIn: parent
        spacing: 4
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 5
            height: 5
            radius: 2.5
            color: root.status === "on" ? root.tintColor : Theme.alpha(Theme.textTertiary, 0.5)
        }
        Text {
            id: pillText
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.status === "on" ? qsTr("ON") : qsTr("OFF")
            font: Theme.mono10Semibold
            color: root.status === "on" ? Theme.textColor(root.tintColor) : Theme.textTertiary
        }
    }

    Row {
        id: transition
        visible: root.isTransition
        spacing: 3
        Text {
            id: fromText
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.from ? qsTr("ON") : qsTr("OFF")
            font: Theme.mono10Semibold
            color: Theme.textTertiary
        }
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "arrow.right"
            size: 7
            weight: Font.Bold
            color: Theme.alpha(Theme.textTertiary, 0.6)
        }
        Text {
            id: toText
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.to ? qsTr("ON") : qsTr("OFF")
            font: Theme.mono10Semibold
            color: root.to ? Theme.textColor(root.tintColor) : Theme.dangerText
        }
    }
}
