import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design

// A confirmation over the whole window: a title, a message, an optional text field and two
// buttons. Either button closes it first, then the chosen one's signal runs. Escape cancels.
// A screen reader meets a dialog named by its title, described by its message (QuelmoSheet).
QuelmoSheet {
    id: root

    property string message
    property string confirmText
    property bool destructive: false
    // With a placeholder the alert carries a one-line field; `text` is what it holds.
    property string placeholder
    property alias text: field.text

    signal confirmed()
    signal cancelled()

    width: 300
    padding: 20
    // Escape, like Cancel, closes without confirming.
    closePolicy: T.Popup.NoAutoClose
    onOpened: if (placeholder !== "") field.forceActiveFocus()
    summary: message

    background: Rectangle {
        radius: 12
        color: Theme.backgroundAlt
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: Theme.borderStrong
    }

    contentItem: FocusScope {
        objectName: root.objectName
        focus: true
        implicitHeight: column.implicitHeight
        Keys.onEscapePressed: { root.close(); root.cancelled() }

        ColumnLayout {
            id: column
            anchors.fill: parent
            spacing: 12

            QuelmoText {
                heading: true
                Layout.fillWidth: true
                text: root.title
                font: Theme.body16Medium
                color: Theme.textPrimary
                horizontalAlignment: Text.AlignHCenter
            }
            QuelmoText {
                Layout.fillWidth: true
                text: root.message
                font: Theme.body14
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            QuelmoTextField {
                id: field
                objectName: "alertField"
                visible: root.placeholder !== ""
                Layout.fillWidth: true
                placeholderText: root.placeholder
                font: Theme.body14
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
