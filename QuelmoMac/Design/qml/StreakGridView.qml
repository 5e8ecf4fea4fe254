import QtQuick
import Quelmo.Design

// The month of a streak: its heading above one dot per cell of `dayStatuses` (the list made by
// monthDayStatuses: {status, passing}), in rows of `columns` from Sunday.
Column {
    id: root

    property string monthLabel
    property var dayStatuses: []
    property int columns: 7
    property real columnSpacing: 6
    property real dotSize: 12
    property real rowSpacing: 6
    property real cornerRadius: 3

    spacing: 8

    QuelmoText {
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.monthLabel
        font: Theme.tracked(Theme.mono11Medium, 1.2)
        color: Theme.textTertiary
    }

    Grid {
        anchors.horizontalCenter: parent.horizontalCenter
        columns: root.columns
        rowSpacing: root.rowSpacing
        columnSpacing: root.columnSpacing
        Repeater {
            model: root.dayStatuses
            DayDot {
                required property var modelData
                status: modelData.status
                passing: modelData.passing === true
                dotSize: root.dotSize
                cornerRadius: root.cornerRadius
            }
        }
    }
}
