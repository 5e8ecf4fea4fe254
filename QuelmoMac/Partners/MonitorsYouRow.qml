import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// One person who watches the user: a small avatar and the name. Its name says which partnership
// it is (the user may also watch the same person).
T.AbstractButton {
    id: root

    property var entry: ({})

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight + 8
    hoverEnabled: true
    Accessible.name: (root.entry.spokenName || root.entry.name || "") + " (monitors you)"

    HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
    FocusRing { cornerRadius: 6 }

    contentItem: Item {}

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        UserAvatarView {
            avatarId: root.entry.avatarId || undefined
            initials: root.entry.initials || ""
            size: 24
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.entry.name || ""
            font: Theme.body14
            color: Theme.textSecondary
        }
    }
}
