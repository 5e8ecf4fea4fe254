import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// How long ago something happened, in words, kept current while shown.
QuelmoText {
    id: root

    property var date

    property int tick: 0
    // Without a date, as the rules read a date that is not valid.
    text: (tick, AlertRules.relativeDate(date instanceof Date ? date : new Date(NaN)))
    font: Theme.mono10Semibold
    color: Theme.textTertiary

    Timer {
        interval: 30000
        repeat: true
        running: root.OnScreen.shown
        onTriggered: root.tick++
    }
}
