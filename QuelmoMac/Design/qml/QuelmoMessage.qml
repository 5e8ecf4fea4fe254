import QtQuick
import Quelmo.Design

// An error, a refusal, a wait or a success that comes and goes ("Invalid code.", "Waiting for
// sign-in...", "Blocked example.com."): shown while it has words, and spoken by a screen reader
// as it appears, wherever the keyboard is; new words while it is shown are spoken too. It stays
// in the tree while it is shown. Give it the words only while they hold (`text: model.error`),
// never `visible`. A success the screen already shows by itself (a new row, a closed sheet) is
// `spokenOnly`: said, never drawn, and it takes no room.
QuelmoText {
    id: message

    property bool spokenOnly: false
    // Shows a moment after its words come, once the focus that its job moves has moved (a block
    // shown, a sheet closed): a screen reader cuts what it is saying short to say where the focus
    // went. A `spokenOnly` success always waits so.
    property bool waitsForFocus: spokenOnly

    // A screen reader speaks a notification as it shows, whatever has the focus (Orca says
    // nothing of an alert inside a window).
    Accessible.role: Accessible.Notification
    visible: false

    // The words shown.
    property string said: ""
    function follow() {
        const now = message.Accessible.name
        if (now === message.said)
            return
        // Other words while shown appear anew.
        message.visible = false
        message.said = now
        message.visible = now.length > 0
    }
    Accessible.onNameChanged: waitsForFocus ? Qt.callLater(message.follow) : message.follow()
    Component.onCompleted: follow()

    states: State {
        when: message.spokenOnly
        PropertyChanges {
            target: message
            width: 0
            height: 0
            clip: true
        }
    }
}
