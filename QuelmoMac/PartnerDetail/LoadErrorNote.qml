import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Under a partner screen's header while its last load failed: what is shown may be out of date.
RowLayout {
    id: root

    // The view model's error text; the note shows only while there is one.
    property string message

    objectName: "loadError"
    visible: message !== ""
    Layout.fillWidth: true
    Layout.leftMargin: 24
    Layout.rightMargin: 24
    Layout.bottomMargin: 12
    spacing: 6
    SymbolIcon {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 2
        name: "exclamationmark.triangle"
        size: 12
        color: Theme.danger
    }
    // Said as it appears; words only while a load failed (else it would be said on every page).
    QuelmoMessage {
        objectName: "loadErrorText"
        Layout.fillWidth: true
        text: root.message !== "" ? "Couldn't refresh, so this may be out of date: " + root.message : ""
        font: Theme.caption12
        color: Theme.dangerText
        wrapMode: Text.WordWrap
    }
}
