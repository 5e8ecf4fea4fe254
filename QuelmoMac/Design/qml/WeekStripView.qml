import QtQuick
import Quelmo.Design

// The current week: a column per entry of `weekStatuses` ({dayLabel, status, passing}, as made
// by weekStatuses), the weekday letter above its dot; today's column is framed.
Row {
    id: root

    property var weekStatuses: []
    property real dotSize: 12
    property real cornerRadius: 3
    property real columnSpacing: 8

    spacing: columnSpacing

    Repeater {
        model: root.weekStatuses
        Item {
            id: cell
            required property var modelData
            readonly property bool isToday: modelData.status === "today"
            // What the dot shows, for a screen reader.
            readonly property string statusWords: ({
                today: modelData.passing === true ? "today, protected" : "today, not protected",
                pass: "protected",
                fail: "not protected",
                future: "to come",
                preRegistration: "before you joined"
            })[modelData.status] || ""
            Accessible.role: Accessible.StaticText
            Accessible.name: statusWords.length > 0 ? modelData.dayLabel + ": " + statusWords : modelData.dayLabel

            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            implicitWidth: column.implicitWidth + (isToday ? 12 : 0)
            implicitHeight: column.implicitHeight + (isToday ? 8 : 0)

            Rectangle {
                anchors.fill: parent
                visible: cell.isToday
                radius: 4
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(1, 1, 1, 0.15)
            }

            Column {
                id: column
                anchors.centerIn: parent
                spacing: 4
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: cell.modelData.dayLabel
                    font: Theme.mono10
                    color: cell.isToday ? Theme.textPrimary : Theme.textTertiary
                }
                DayDot {
                    anchors.horizontalCenter: parent.horizontalCenter
                    status: cell.modelData.status
                    passing: cell.modelData.passing === true
                    dotSize: root.dotSize
                    cornerRadius: root.cornerRadius
                }
            }
        }
    }
}
