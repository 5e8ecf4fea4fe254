import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// A lead-in followed by how long ago `date` was ("Last seen 5 minutes ago"), kept current while shown.
QuelmoText {
    id: root

    property string prefix
    property var date

    property int tick: 0
    text: (tick, root.prefix + AlertRules.relativeDate(root.date))

    Timer {
        interval: 30000
        repeat: true
        running: root.OnScreen.shown
        onTriggered: root.tick++
    }
}
