import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// How long ago something happened, in words, kept current while shown.
Text {
    id: root
    textFormat: Text.PlainText

    property var date

    property int tick: 0
    text: (tick, AlertRules.relativeDate(date))
    font: Theme.mono10Semibold
    color: Theme.textTertiary

    Timer {
        interval: 30000
        repeat: true
        running: root.OnScreen.shown
        onTriggered: root.tick++
    }
}
