import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Said where a watched person's activity is held back because what they share could not be read.
RowLayout {
    id: root

    property string name

    objectName: "sharingUnavailable"
    spacing: 6
    SymbolIcon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
        name: "info.circle"
        size: 12
        color: Theme.textTertiary
    }
    QuelmoText {
        Layout.fillWidth: true
        text: "Couldn't check what " + root.name + " shares, so their activity is hidden."
        font: Theme.caption12
        color: Theme.textTertiary
        wrapMode: Text.WordWrap
    }
}
