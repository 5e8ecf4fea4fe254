import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// A settings row: title, optional description and a switch at the trailing edge, showing the
// owner's value. Clicking the switch emits toggled() with the flipped value for the owner to
// store; the row never writes `isOn` itself, so the owner's binding keeps following:
//     QuelmoToggleRow { isOn: prefs.alerts; onToggled: on => prefs.alerts = on }
// Clicking elsewhere on the row does nothing.
Item {
    id: row

    property string title
    property string description
    property bool isOn: false
    signal toggled(bool isOn)

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight + 32
    Layout.fillWidth: true

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 16
        anchors.bottomMargin: 16

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: row.title
                font: Theme.tracked(Theme.headline, -0.2)
                color: Theme.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                visible: row.description.length > 0
                text: row.description
                font: Theme.body14
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
            }
        }

        MiniToggle {
            id: toggle
            objectName: "rowToggle"
            Layout.alignment: Qt.AlignVCenter
            isOn: row.isOn
            implicitWidth: 34
            implicitHeight: 20
            knobSize: 16
            padding: 2
            Accessible.name: row.title
            Accessible.description: row.description
            onClicked: row.toggled(!row.isOn)
        }
    }
}
