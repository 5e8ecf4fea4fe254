import QtQuick
import Quelmo.Design

// One partner in a recipients line: the avatar and the name, after a comma pulled close to the
// name before it for every partner but the first.
Row {
    id: root

    property int position: 0
    // {name, avatarId, initials, pushed}
    property var recipient: ({})

    spacing: 3
    leftPadding: position > 0 ? -3 : 0

    Text {
        textFormat: Text.PlainText
        visible: root.position > 0
        anchors.verticalCenter: parent.verticalCenter
        text: ","
        font: Theme.systemFont(11)
        color: Theme.textTertiary
    }
    UserAvatarView {
        anchors.verticalCenter: parent.verticalCenter
        avatarId: root.recipient.avatarId
        initials: root.recipient.initials || ""
        size: 14
    }
    Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        text: root.recipient.name || ""
        font: Theme.systemFont(11, Font.Medium)
        color: Theme.textSecondary
    }
}
