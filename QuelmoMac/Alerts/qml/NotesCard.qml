import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts

// Notes on the warm card of the alert screens: each with its sender's avatar (none for the
// user's own), a title, its age and the message, separated by thin dividers.
Rectangle {
    id: root

    // Note maps of AlertNotesViewModel: {id, message, createdAt, mine, title, senderAvatarId, senderInitials}
    property var notes: []

    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: Theme.warmSurface
    border.width: Theme.hairline(Screen.devicePixelRatio)
    border.color: Theme.borderStrong

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 0

        Repeater {
            model: root.notes
            ColumnLayout {
                id: noteRow
                required property var modelData
                required property int index
                objectName: "note-" + modelData.id
                Layout.fillWidth: true
                spacing: 0

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    spacing: 2

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 5
                        UserAvatarView {
                            objectName: "noteAvatar"
                            visible: !noteRow.modelData.mine
                            avatarId: noteRow.modelData.senderAvatarId
                            initials: noteRow.modelData.senderInitials || ""
                            size: 16
                        }
                        QuelmoText {
                            objectName: "noteTitle"
                            Layout.fillWidth: true
                            text: noteRow.modelData.title
                            font: Theme.systemFont(13, Font.Medium)
                            color: Theme.textPrimary
                            elide: Text.ElideRight
                        }
                        QuelmoText {
                            text: AlertRules.relativeTime(noteRow.modelData.createdAt)
                            // Said in words: "2h" is read as letters.
                            Accessible.name: AlertRules.relativeDate(noteRow.modelData.createdAt)
                            font: Theme.monoFont(11)
                            color: Theme.textSecondary
                        }
                    }
                    QuelmoText {
                        objectName: "noteMessage"
                        Layout.fillWidth: true
                        text: noteRow.modelData.message
                        font: Theme.systemFont(13)
                        color: Theme.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
                Rectangle {
                    objectName: "noteDivider"
                    visible: noteRow.index < root.notes.length - 1
                    Layout.fillWidth: true
                    implicitHeight: 0.5
                    color: Theme.border
                }
            }
        }
    }
}
