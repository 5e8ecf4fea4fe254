import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts

// A partner's alert: what happened, what its owner explained to every partner, and the private
// conversation between the user and the owner, with a reply box that writes to the owner alone.
Item {
    id: root

    // The opened feed item (see AlertItems.h).
    property var item: ({})
    // Makes the screen's notes model; none: an AlertNotesViewModel (tests hand in another, or
    // the model itself).
    property Component viewModelComponent: null
    property var viewModel: null

    property bool showReplyInput: false
    // The text field with the keyboard focus: "reply" or "".
    property string focusedField: ""
    // Why the last reply was not sent, when the screen refused it.
    property string refusal: ""

    readonly property var alert: item.alert || ({})
    readonly property string ownerId: typeof alert.userId === "string" ? alert.userId.toUpperCase() : ""
    readonly property var recipients: item.recipients || []
    readonly property var explanationNotes: viewModel ? viewModel.explanationNotes : []
    readonly property var conversationNotes: viewModel ? viewModel.conversationNotes : []
    readonly property bool isSending: !!viewModel && viewModel.isSending
    readonly property bool sendingToOwner: !!viewModel && viewModel.sendingRecipients.indexOf(ownerId) >= 0

    signal back()

    Component {
        id: defaultViewModel
        AlertNotesViewModel {}
    }

    Component.onCompleted: {
        if (!viewModel)
            viewModel = (viewModelComponent || defaultViewModel).createObject(root, { alertId: alert.id || "" })
        viewModel.open()
    }
    Component.onDestruction: {
        if (viewModel)
            viewModel.close()
    }

    Connections {
        target: root.viewModel
        function onNoteCountChanged() { body.scrollToEnd(200) }
        function onSendFinished(recipientId, accepted) {
            if (!accepted || recipientId.toUpperCase() !== root.ownerId)
                return
            composer.text = ""
            root.closeReply()
        }
    }

    onFocusedFieldChanged: {
        if (focusedField === "reply")
            composer.focusField()
        else
            composer.dropFocus()
    }

    function openReply() {
        showReplyInput = true
        focusedField = "reply"
        body.revealBottomOf(conversationSection, 250, 150)
    }

    function cancelReply() {
        closeReply()
    }

    // The reply box goes; the keyboard that was in it or on its Cancel goes to RESPOND TO.
    function closeReply() {
        const hadKeyboard = composer.fieldFocused || cancelButton.activeFocus
        showReplyInput = false
        focusedField = ""
        if (hadKeyboard)
            KeyboardFocus.give(respondButton)
    }

    function sendMessage() {
        if (!composer.hasText)
            return
        // A reply goes to the alert's owner alone; an alert without one is not answered to
        // everyone it went to instead.
        if (ownerId === "") {
            refusal = "This alert has no owner to reply to, so nothing was sent."
            return
        }
        refusal = ""
        if (sendingToOwner)
            return // the same reply is on its way already
        viewModel.send(composer.text, ownerId)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AlertScreenHeader {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            title: root.item.actorName || ""
            note: root.viewModel && root.viewModel.liveUpdatesOff ? "Live updates are off: new notes show when you open this alert again." : ""
            onBack: root.back()
        }

        AlertScrollArea {
            id: body
            objectName: "body"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The alert: who, when and what.
            RowLayout {
                width: parent.width
                spacing: 10
                UserAvatarView {
                    Layout.alignment: Qt.AlignTop
                    avatarId: root.item.avatarId
                    initials: root.item.initials || ""
                    size: 32
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        QuelmoText {
                            Layout.fillWidth: true
                            text: root.item.actorName || ""
                            font: Theme.systemFont(15, Font.Medium)
                            color: Theme.textPrimary
                            elide: Text.ElideRight
                        }
                        RelativeDateLabel { date: root.alert.createdAt }
                    }
                    AlertEventLine {
                        Layout.fillWidth: true
                        alert: root.alert
                    }
                }
            }
            Item { width: 1; height: 24 }

            // What the owner explained to every partner.
            Column {
                id: explanationSection
                objectName: "explanationSection"
                width: parent.width
                spacing: 8
                topPadding: 24

                SectionLabel { text: "Explanation" }
                NotesCard {
                    objectName: "explanationCard"
                    visible: root.explanationNotes.length > 0
                    width: parent.width
                    notes: root.explanationNotes
                }
                QuelmoText {
                    objectName: "noExplanation"
                    visible: root.explanationNotes.length === 0
                    text: "No explanation added yet"
                    font: Theme.systemFont(13)
                    color: Theme.textTertiary
                }
                RecipientsLine {
                    objectName: "sentTo"
                    visible: root.recipients.length > 0
                    width: parent.width
                    clip: true
                    label: "Sent to"
                    recipients: root.recipients
                }
            }

            // The user's private conversation with the owner.
            Column {
                id: conversationSection
                objectName: "conversationSection"
                width: parent.width
                spacing: 8
                topPadding: 24

                SectionLabel { text: "Conversation" }
                NotesCard {
                    objectName: "conversationCard"
                    visible: root.conversationNotes.length > 0
                    width: parent.width
                    notes: root.conversationNotes
                }
                QuelmoText {
                    objectName: "noMessages"
                    visible: root.conversationNotes.length === 0 && !root.showReplyInput
                    text: "No messages yet"
                    font: Theme.systemFont(13)
                    color: Theme.textTertiary
                }
                MessageComposer {
                    id: composer
                    objectName: "replyComposer"
                    visible: root.showReplyInput
                    opacity: root.showReplyInput ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: Theme.easeInOut03.duration; easing.type: Theme.easeInOut03.easingType } }
                    width: parent.width
                    prompt: "Send a message..."
                    isSending: root.isSending
                    // Escape closes the reply box, not the alert, also with a draft in it.
                    ScreenKeys.onEscapePressed: root.cancelReply()
                    onSend: root.sendMessage()
                    onFieldFocusedChanged: {
                        if (fieldFocused)
                            root.focusedField = "reply"
                        else if (root.focusedField === "reply")
                            root.focusedField = ""
                    }
                }
                QuelmoMessage {
                    objectName: "refusal"
                    width: parent.width
                    text: root.showReplyInput ? root.refusal : ""
                    font: Theme.caption12
                    color: Theme.dangerText
                    wrapMode: Text.Wrap
                }
                PillButton {
                    id: cancelButton
                    objectName: "cancelButton"
                    visible: root.showReplyInput
                    caption: "CANCEL"
                    ScreenKeys.onEscapePressed: root.cancelReply()
                    onClicked: root.cancelReply()
                }
                PillButton {
                    id: respondButton
                    objectName: "respondButton"
                    visible: !root.showReplyInput
                    symbol: "arrowshape.turn.up.left"
                    active: true
                    caption: "RESPOND TO"
                    showsPerson: true
                    personAvatarId: root.item.avatarId
                    personInitials: root.item.initials || ""
                    personName: root.item.actorName || ""
                    onClicked: root.openReply()
                }
            }
            Item { width: parent.width; height: 1 }
        }
    }

    // A message sent, said as the thread shows it.
    QuelmoMessage {
        objectName: "doneLine"
        spokenOnly: true
        text: root.viewModel ? root.viewModel.doneMessage : ""
    }
}
