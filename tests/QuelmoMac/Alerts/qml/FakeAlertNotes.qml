import QtQuick

// An alert screen's notes model with lists the test sets; it records every send and open.
QtObject {
    property string alertId
    property string currentUserId: "11111111-1111-4111-8111-111111111111"
    property var notes: []
    property var explanationNotes: []
    property var conversationNotes: []
    property var partnerThreads: []
    property int noteCount: notes.length
    property bool isLoading: false
    property var sendingRecipients: []
    readonly property bool isSending: sendingRecipients.length > 0
    property bool liveUpdatesOff: false
    property var sends: []
    property int opens: 0
    property int closes: 0

    signal sendFinished(string recipientId, bool accepted)
    signal closed()

    function open() { opens++ }
    function close() { closes++; closed() }
    function send(message, recipientId) {
        sends = sends.concat([{ message: message, recipientId: recipientId }])
        sendingRecipients = sendingRecipients.concat([recipientId])
        return true
    }
    // Ends the send to `recipientId` as the backend would.
    function finish(recipientId, accepted) {
        const at = sendingRecipients.indexOf(recipientId)
        if (at >= 0)
            sendingRecipients = sendingRecipients.slice(0, at).concat(sendingRecipients.slice(at + 1))
        sendFinished(recipientId, accepted)
    }
}
