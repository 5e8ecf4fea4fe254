import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design

// A confirmation over the whole screen: a title, a message, an optional text field and two
// buttons. Either button closes it first, then the chosen one's signal runs. Escape cancels.
Item {
    id: root

    property string title
    property string message
    property string confirmText
    property bool destructive: false
    // With a placeholder the alert carries a one-line field; `text` is what it holds.
    property string placeholder
    property alias text: field.text

    signal confirmed()
    signal cancelled()

    function open() {
        visible = true
        if (placeholder !== "")
            field.forceActiveFocus()
        else
            card.forceActiveFocus()
    }
    function close() { visible = false }

    anchors.fill: parent
    visible: false
    z: 100

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.5 : 0.25)
        MouseArea { anchors.fill: parent; hoverEnabled: true }
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: 300
        height: column.implicitHeight + 40
        radius: 12
        color: Theme.backgroundAlt
        border.width: 0.5
        border.color: Theme.borderStrong
        Keys.onEscapePressed: { root.close(); root.cancelled() }

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 20
            spacing: 12

            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.title
                font: Theme.body16Medium
                color: Theme.textPrimary
                horizontalAlignment: Text.AlignHCenter
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: root.message
                font: Theme.body14
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            TextField {
                id: field
                objectName: "alertField"
                visible: root.placeholder !== ""
                Layout.fillWidth: true
                placeholderText: root.placeholder
                font: Theme.body14
                color: Theme.textPrimary
                placeholderTextColor: Theme.textTertiary
                selectByMouse: true
                background: Rectangle {
                    radius: 4
                    color: Theme.background
                    border.width: 0.5
                    border.color: field.activeFocus ? Theme.accent : Theme.borderStrong
                }
                Keys.onEscapePressed: { root.close(); root.cancelled() }
                onAccepted: { root.close(); root.confirmed() }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                QuelmoSecondaryButton {
                    objectName: "alertCancel"
                    Layout.preferredWidth: 1
                    text: "Cancel"
                    color: Theme.textSecondary
                    topPadding: 10
                    bottomPadding: 10
                    onClicked: { root.close(); root.cancelled() }
                }
                QuelmoPrimaryButton {
                    objectName: "alertConfirm"
                    Layout.preferredWidth: 1
                    text: root.confirmText
                    isDestructive: root.destructive
                    topPadding: 10
                    bottomPadding: 10
                    onClicked: { root.close(); root.confirmed() }
                }
            }
        }
    }
}
