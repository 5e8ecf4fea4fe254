import QtQuick
import Quelmo.Design

// "Added " and when, in the user's locale and time zone.
QuelmoText {
    id: root
    property date date
    text: qsTr("Added %1").arg(Format.addedTimestamp(root.date))
    font: Theme.mono10
    color: Theme.textTertiary
}
