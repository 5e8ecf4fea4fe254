import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// One partner's thread on the detail screen of the user's own alert: the partner's notes and the
// user's replies, and a reply box that writes to that partner alone.
Column {
    id: root

    // {partnerId, partnerName, notes}
    property var thread: ({})
    // The detail screen whose state the thread reads and writes.
    property var screen: null

    readonly property string partnerId: thread.partnerId || ""
    readonly property string partnerName: thread.partnerName || ""
    readonly property bool isOpen: !!screen && screen.showReplyInput.indexOf(partnerId) >= 0
    readonly property string focusKey: "reply:" + partnerId
    readonly property var avatar: AlertRules.respondAvatar(partnerName, screen ? screen.recipients : [])

    objectName: "thread-" + partnerId
    spacing: 8

    // The keyboard is in the reply box or on its CANCEL (an item's activeFocus says nothing of
    // its children's unless it is a focus scope).
    readonly property bool hasKeyboard: composer.fieldFocused || cancelButton.activeFocus

    // After a reply sent or given up from the keyboard: RESPOND TO has it.
    function focusRespond() { KeyboardFocus.give(respond) }
    function cancel() { root.screen.cancelThreadReply(root.partnerId, root) }
    topPadding: 24

    SectionLabel { text: root.partnerName }
    NotesCard {
        objectName: "threadCard"
        width: parent.width
        notes: root.thread.notes || []
    }
    MessageComposer {
        id: composer
        objectName: "threadComposer"
        visible: root.isOpen
        opacity: root.isOpen ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Theme.easeInOut03.duration; easing.type: Theme.easeInOut03.easingType } }
        width: parent.width
        prompt: "Reply to " + root.partnerName + "..."
        isSending: !!root.screen && root.screen.isSending
        // The reply lives in the screen (a thread shown again keeps it); the field follows it
        // only when it changes from outside, so typing keeps its cursor.
        Component.onCompleted: text = root.screen ? root.screen.replyText(root.partnerId) : ""
        onTextChanged: if (root.screen) root.screen.setReplyText(root.partnerId, text)
        onSend: root.screen.sendThreadReply(root.partnerId, root)
        // Escape closes the reply box, not the alert, also with a draft in it.
        ScreenKeys.onEscapePressed: root.cancel()
        onFieldFocusedChanged: {
            if (fieldFocused)
                root.screen.focusedField = root.focusKey
            else if (root.screen.focusedField === root.focusKey)
                root.screen.focusedField = ""
        }
        Connections {
            target: root.screen
            function onReplyTextsChanged() {
                const stored = root.screen.replyText(root.partnerId)
                if (stored !== composer.text)
                    composer.text = stored
            }
            function onFocusedFieldChanged() {
                if (root.screen.focusedField === root.focusKey)
                    composer.focusField()
                else
                    composer.dropFocus()
            }
        }
    }
    PillButton {
        id: cancelButton
        objectName: "threadCancel"
        visible: root.isOpen
        caption: "CANCEL"
        ScreenKeys.onEscapePressed: root.cancel()
        onClicked: root.cancel()
    }
    PillButton {
        id: respond
        objectName: "threadRespond"
        visible: !root.isOpen
        symbol: "arrowshape.turn.up.left"
        active: true
        caption: "RESPOND TO"
        showsPerson: true
        personAvatarId: root.avatar.avatarId
        personInitials: root.avatar.initials
        personName: root.partnerName
        onClicked: root.screen.openThreadReply(root.partnerId, root)
    }
}
