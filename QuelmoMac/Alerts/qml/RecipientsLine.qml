import QtQuick
import Quelmo.Design

// A label ("Sent to", "Notifies") and the partners an alert went to, on one line, read by a
// screen reader as that line.
Row {
    id: root

    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + recipients.map(r => r.name || "").join(", ")

    property string label
    property var recipients: []

    spacing: 3

    Text {
        textFormat: Text.PlainText
        objectName: "recipientsLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        font: Theme.systemFont(11)
        color: Theme.textTertiary
    }
    Repeater {
        model: root.recipients
        RecipientChip {
            required property int index
            required property var modelData
            anchors.verticalCenter: parent.verticalCenter
            position: index
            recipient: modelData
        }
    }
}
