import QtQuick
import Quelmo.Design

// An error, a refusal, a wait or a success that comes and goes ("Invalid code.", "Waiting for
// sign-in...", "Blocked example.com."): shown while it has words, and spoken by a screen reader
// once, as its words come, wherever the keyboard is; new words are spoken too. Give it the words
// only while they hold (`text: model.error`), never `visible`. A success the screen already shows
// by itself (a new row, a closed sheet) is `spokenOnly`: said, never drawn, and it takes no room.
//
// What is spoken is a notification inside it, apart from the drawn words: a screen reader speaks
// a notification each time it becomes showing, so it shows for a moment only, and never again
// when its page is shown again. While it is news the drawn words are left out of the tree (a
// screen reader reading the dialog around it would say them twice). A `spokenOnly` message says
// nothing of the words it holds when it is built (a success of an earlier visit to its page); a
// drawn one says them (a failure shown as its page is built is news).
QuelmoText {
    id: message

    property bool spokenOnly: false
    // Speaks once the focus that its job moves has settled (a row removed and the keyboard handed
    // on, a sheet closed): a screen reader cuts what it is saying short to say where the focus
    // went. A `spokenOnly` success always waits so.
    property bool waitsForFocus: spokenOnly

    // The words the message holds for a screen reader (its text once followed).
    property string said: ""
    // The words last spoken, kept after the notification hides: a screen reader that is behind
    // reads them when it comes to the notification.
    property string announced: ""
    property bool announcing: false
    // Hidden for a moment, so that new words show anew.
    property bool renewing: false

    // Drawn as soon as its words come; only the speaking waits.
    visible: spokenOnly ? announcing : text.length > 0 && !renewing
    // A screen reader caches an object's role: the notification is an object of its own.
    Accessible.ignored: spokenOnly || announcing
    Accessible.name: text

    function follow() {
        settle.stop()
        const now = message.text
        if (now === message.said)
            return
        message.renewing = true
        message.announcing = false
        if (now.length > 0) {
            message.announced = now
            message.announcing = true
            quiet.restart()
        }
        message.said = now
        message.renewing = false
    }
    // Its words and its kind come in any order while it is built: it follows them once built.
    property bool built: false
    onTextChanged: {
        if (built)
            waitsForFocus ? settle.restart() : follow()
    }
    Component.onCompleted: {
        built = true
        if (spokenOnly)
            said = text
        else
            follow()
    }
    // Hidden with its page, it is not news again when its page is shown again.
    onVisibleChanged: if (!visible && !renewing) announcing = false

    Timer {
        id: settle
        interval: 250
        onTriggered: message.follow()
    }
    // Each focus change while it waits waits anew.
    Connections {
        target: message.Window.window
        enabled: settle.running
        function onActiveFocusItemChanged() { settle.restart() }
    }
    Timer {
        id: quiet
        interval: 5000
        onTriggered: message.announcing = false
    }

    Text {
        objectName: "spokenWords"
        width: 0
        height: 0
        clip: true
        visible: message.announcing
        text: message.announced
        Accessible.role: Accessible.Notification
        Accessible.name: text
    }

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
