import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// The user's own invite code, exactly as stored, with a copy button that shows a check mark for
// a moment after each copy.
Column {
    id: root

    property string code
    property bool didCopy: false
    signal copyRequested()

    spacing: 6

    QuelmoText {
        heading: true
        text: "YOUR INVITE CODE"
        font: Theme.tracked(Theme.mono11Medium, 1.2)
        color: Theme.textTertiary
    }
    Row {
        spacing: 12
        QuelmoText {
            objectName: "inviteCode"
            anchors.verticalCenter: parent.verticalCenter
            // Spelled out, as it is typed: a code is not a word.
            Accessible.name: root.code.split("").join(" ")
            text: root.code
            font: Theme.tracked(Theme.monoFont(28, Font.Light), 6)
            color: Theme.accentText
        }
        T.AbstractButton {
            objectName: "copyCodeButton"
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 24
            implicitHeight: 24
            Accessible.name: qsTr("Copy the invite code")
            // The check mark's confirmation, for a screen reader too.
            Accessible.description: root.didCopy ? qsTr("Copied") : ""
            FocusRing { cornerRadius: 6 }
            contentItem: Item {
                SymbolIcon {
                    objectName: "copyCodeIcon"
                    anchors.centerIn: parent
                    name: root.didCopy ? "checkmark" : "doc.on.doc"
                    size: 14
                    weight: Font.Medium
                    color: root.didCopy ? Theme.accent : Theme.textTertiary
                    Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
                }
                // A screen reader says nothing of a description that changes: the copy is said.
                QuelmoMessage {
                    objectName: "copiedMessage"
                    spokenOnly: true
                    text: root.didCopy ? qsTr("Copied the invite code.") : ""
                }
            }
            onClicked: root.copyRequested()
        }
    }
}
