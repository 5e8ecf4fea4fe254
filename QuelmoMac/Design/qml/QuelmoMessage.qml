import QtQuick
import Quelmo.Design

// An error or a confirmation that comes and goes ("Invalid code.", "Copied"): shown while it
// has words, and said by a screen reader when it appears, as an alert; new words while it is
// shown are said too. It stays in the tree while it is shown. Give it the words only while
// they hold (`text: model.error`), never `visible`.
QuelmoText {
    id: message

    // Shown once its name holds the words, so that the alert says them as it appears.
    visible: Accessible.name.length > 0
    Accessible.role: Accessible.AlertMessage

    // An alert is said as it appears: other words while shown appear anew.
    property string said: ""
    Accessible.onNameChanged: {
        const now = message.Accessible.name
        if (message.said.length > 0 && now.length > 0 && now !== message.said) {
            message.visible = false
            message.visible = Qt.binding(() => message.Accessible.name.length > 0)
        }
        message.said = now
    }
}
