import QtQuick
import Quelmo.Design

// The pill-shaped buttons of the alert screens: "ADD EXPLANATION", "CANCEL", and "RESPOND TO"
// with the avatar and name of the person to answer. Tab reaches them, with the focus ring.
QuelmoPressable {
    id: control

    property string caption
    // A symbol before the caption, or "" for none.
    property string symbol
    // Drawn in the primary colour; an inactive pill ("CANCEL") in the secondary one, which
    // still reads as a control that works.
    property bool active: symbol !== ""
    // "RESPOND TO": the person after the caption.
    property bool showsPerson: false
    property var personAvatarId: undefined
    property string personInitials
    property string personName

    readonly property color ink: active ? Theme.textPrimary : Theme.textSecondary

    cornerRadius: 8
    implicitWidth: content.implicitWidth + 28
    implicitHeight: Math.max(content.implicitHeight, 14) + 18
    Accessible.name: showsPerson ? caption + " " + personName : caption

    contentItem: Item {
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 5
            SymbolIcon {
                visible: control.symbol !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: control.symbol
                size: 11
                weight: Font.Medium
                color: control.ink
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: control.caption
                font: Theme.tracked(Theme.mono11Medium, 1.2)
                color: control.ink
            }
            UserAvatarView {
                visible: control.showsPerson
                anchors.verticalCenter: parent.verticalCenter
                avatarId: control.personAvatarId
                initials: control.personInitials
                size: 16
            }
            Text {
                textFormat: Text.PlainText
                visible: control.showsPerson
                anchors.verticalCenter: parent.verticalCenter
                text: control.personName
                font: Theme.systemFont(11, Font.DemiBold)
                color: control.ink
            }
        }
    }

    background: Rectangle {
        radius: 8
        color: Theme.warmSurfaceStrong
        border.width: 1
        border.color: Theme.borderStrong
        HoverDarken { cornerRadius: 8 }
    }
}
