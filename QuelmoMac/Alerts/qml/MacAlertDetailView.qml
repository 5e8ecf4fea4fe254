import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts

// One of the user's own alerts: what happened and whom it went to, an explanation for all those
// partners at once, and a thread with each partner who wrote about it.
Item {
    id: root

    // The opened feed item (see AlertItems.h).
    property var item: ({})
    // Makes the screen's notes model; none: an AlertNotesViewModel (tests hand in another, or
    // the model itself).
    property Component viewModelComponent: null
    property var viewModel: null

    property bool showBroadcastInput: false
    // Reply being typed per partner id, and the partners whose reply box is open.
    property var replyTexts: ({})
    property var showReplyInput: []
    // The text field with the keyboard focus: "broadcast", "reply:" and a partner id, or "".
    property string focusedField: ""

    readonly property var alert: item.alert || ({})
    readonly property var recipients: item.recipients || []
    readonly property var explanationNotes: viewModel ? viewModel.explanationNotes : []
    readonly property bool isSending: !!viewModel && viewModel.isSending
    readonly property var sendingRecipients: viewModel ? viewModel.sendingRecipients : []
    // Where the user's note being sent will show (the explanation card or a thread): the view
    // keeps it in sight when the note arrives, instead of jumping to the end of the screen.
    property Item sentNoteHolder: null

    signal back()

    // The page is said by its subject when the keyboard comes into it: what happened, when and to
    // whom, which the page shows at its top while it opens scrolled to its latest note.
    Accessible.role: Accessible.Pane
    Accessible.name: [eventLine.Accessible.name, dateLabel.text, sentTo.visible ? sentTo.Accessible.name : ""]
                     .filter(words => words !== "").join(", ")

    Component {
        id: defaultViewModel
        AlertNotesViewModel {}
    }

    KeyedListModel {
        id: threads
        keyName: "partnerId"
        items: root.viewModel ? root.viewModel.partnerThreads : []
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
        function onNoteCountChanged() {
            if (root.sentNoteHolder)
                body.revealBottomOf(root.sentNoteHolder, 200, 50)
            else
                body.scrollToEnd(200)
        }
        function onSendFinished(recipientId, accepted) {
            const holder = root.sentNoteHolder
            root.sentNoteHolder = null
            if (!accepted)
                return
            // The keyboard that was in the box sent from goes to the button that opens it again.
            if (recipientId === "") {
                const hadKeyboard = root.focusedField === "broadcast"
                broadcastComposer.text = ""
                root.focusedField = ""
                root.showBroadcastInput = false
                if (hadKeyboard)
                    KeyboardFocus.give(broadcastToggle)
            } else {
                const hadKeyboard = root.focusedField === "reply:" + recipientId
                root.setReplyText(recipientId, "")
                root.focusedField = ""
                root.setThreadOpen(recipientId, false)
                if (hadKeyboard && holder && holder.focusRespond)
                    holder.focusRespond()
            }
        }
    }

    function isThreadOpen(partnerId) { return showReplyInput.indexOf(partnerId) >= 0 }

    function setThreadOpen(partnerId, open) {
        const others = showReplyInput.filter(id => id !== partnerId)
        showReplyInput = open ? others.concat([partnerId]) : others
    }

    function replyText(partnerId) { return replyTexts[partnerId] || "" }

    function setReplyText(partnerId, text) {
        if (replyText(partnerId) === text && partnerId in replyTexts)
            return
        const copy = Object.assign({}, replyTexts)
        copy[partnerId] = text
        replyTexts = copy
    }

    // Escape in the explanation's box closes it, with the keyboard on its toggle.
    function closeBroadcast() {
        const hadKeyboard = broadcastComposer.fieldFocused || broadcastToggle.activeFocus
        showBroadcastInput = false
        focusedField = ""
        if (hadKeyboard)
            KeyboardFocus.give(broadcastToggle)
    }

    function toggleBroadcast() {
        showBroadcastInput = !showBroadcastInput
        focusedField = showBroadcastInput ? "broadcast" : ""
        if (showBroadcastInput)
            body.revealBottomOf(broadcastToggle, 250, 150)
    }

    function sendBroadcast() {
        if (!broadcastComposer.hasText || sendingRecipients.indexOf("") >= 0)
            return
        sentNoteHolder = explanationCard
        viewModel.send(broadcastComposer.text, "")
    }

    function openThreadReply(partnerId, section) {
        setThreadOpen(partnerId, true)
        focusedField = "reply:" + partnerId
        body.revealBottomOf(section, 250, 150)
    }

    // The reply box goes; the keyboard that was in it or on its Cancel goes to the thread's
    // RESPOND TO.
    function cancelThreadReply(partnerId, section) {
        const hadKeyboard = focusedField === "reply:" + partnerId || section.hasKeyboard
        setThreadOpen(partnerId, false)
        focusedField = ""
        if (hadKeyboard)
            section.focusRespond()
    }

    function sendThreadReply(partnerId, section) {
        const text = replyText(partnerId)
        if (!AlertRules.hasText(text) || sendingRecipients.indexOf(partnerId) >= 0)
            return
        sentNoteHolder = section || null
        viewModel.send(text, partnerId)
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
            title: "Details"
            note: root.viewModel && root.viewModel.liveUpdatesOff ? "Live updates are off: new notes show when you open this alert again." : ""
            onBack: root.back()
        }

        AlertScrollArea {
            id: body
            objectName: "body"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The alert: its tint, what happened, when, and whom it went to.
            RowLayout {
                width: parent.width
                spacing: 10
                Rectangle {
                    objectName: "summaryDot"
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 7
                    width: 8
                    height: 8
                    radius: 4
                    color: Theme[AlertRules.tint(root.alert.alertType || "")]
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: 4
                    AlertEventLine {
                        id: eventLine
                        Layout.fillWidth: true
                        alert: root.alert
                    }
                    RelativeDateLabel {
                        id: dateLabel
                        Layout.topMargin: 2
                        date: root.alert.createdAt
                    }
                    RecipientsLine {
                        id: sentTo
                        objectName: "sentTo"
                        visible: root.recipients.length > 0
                        Layout.topMargin: 4
                        Layout.fillWidth: true
                        clip: true
                        label: "Sent to"
                        recipients: root.recipients
                    }
                }
            }
            Item { width: 1; height: 24 }

            // The explanation for every partner the alert went to.
            Column {
                objectName: "explanationSection"
                visible: root.recipients.length > 0
                width: parent.width
                spacing: 8
                topPadding: 24

                SectionLabel { text: "Explanation" }
                NotesCard {
                    id: explanationCard
                    objectName: "explanationCard"
                    visible: root.explanationNotes.length > 0
                    width: parent.width
                    notes: root.explanationNotes
                }
                QuelmoText {
                    objectName: "noExplanation"
                    visible: root.explanationNotes.length === 0 && !root.showBroadcastInput
                    text: "No explanation added yet"
                    font: Theme.systemFont(13)
                    color: Theme.textTertiary
                }
                RecipientsLine {
                    objectName: "notifies"
                    width: parent.width
                    clip: true
                    label: "Notifies"
                    recipients: root.recipients
                }
                MessageComposer {
                    id: broadcastComposer
                    objectName: "broadcastComposer"
                    visible: root.showBroadcastInput
                    opacity: root.showBroadcastInput ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: Theme.easeInOut03.duration; easing.type: Theme.easeInOut03.easingType } }
                    width: parent.width
                    prompt: "Explain to all partners..."
                    isSending: root.isSending
                    // Escape closes the box, not the alert, also with a draft in it.
                    ScreenKeys.onEscapePressed: root.closeBroadcast()
                    onSend: root.sendBroadcast()
                    onFieldFocusedChanged: {
                        if (fieldFocused)
                            root.focusedField = "broadcast"
                        else if (root.focusedField === "broadcast")
                            root.focusedField = ""
                    }
                    Connections {
                        target: root
                        function onFocusedFieldChanged() {
                            if (root.focusedField === "broadcast")
                                broadcastComposer.focusField()
                            else
                                broadcastComposer.dropFocus()
                        }
                    }
                }
                PillButton {
                    id: broadcastToggle
                    objectName: "broadcastToggle"
                    caption: root.showBroadcastInput ? "CANCEL" : "ADD EXPLANATION"
                    symbol: root.showBroadcastInput ? "" : "bubble.left"
                    // As CANCEL, Escape on it closes the box first.
                    ScreenKeys.enabled: root.showBroadcastInput
                    ScreenKeys.onEscapePressed: root.closeBroadcast()
                    onClicked: root.toggleBroadcast()
                }
            }

            // One thread per partner who wrote to the user or was written to.
            Repeater {
                model: threads
                AlertThreadSection {
                    required property var entry
                    width: parent.width
                    thread: entry
                    screen: root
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
