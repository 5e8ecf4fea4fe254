import QtQuick
import Quelmo.Design

// A person's picture: their pixel face, else their initials on the light disc; with an activity
// dot at the bottom-trailing corner when `isActive` is given (true or false).
Item {
    id: root

    property var avatarId: undefined   // the stored raw text of a face, or undefined
    property string initials
    property real size: 40
    property var isActive: undefined   // undefined: no dot

    readonly property bool hasFace: typeof avatarId === "string" && Avatars.isFace(avatarId)
    readonly property real dotSize: Math.max(8, 0.28 * size)

    implicitWidth: size
    implicitHeight: size

    PixelAvatarView {
        visible: root.hasFace
        width: root.size
        height: root.size
        size: root.size
        avatar: root.hasFace ? root.avatarId : ""
    }

    Rectangle {
        visible: !root.hasFace
        width: root.size
        height: root.size
        radius: width / 2
        color: "#F5F0EB"
        Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: root.initials
            font: Theme.monoFont(0.34 * root.size, Font.DemiBold)
            color: Theme.hex("2B5E49") // deep green: the plate is light in both appearances
        }
    }

    Rectangle {
        visible: typeof root.isActive === "boolean"
        width: root.dotSize
        height: root.dotSize
        radius: width / 2
        x: root.size - width + 0.04 * root.size
        y: root.size - height + 0.04 * root.size
        color: root.isActive === true ? Theme.accent : Theme.danger
        border.width: 1.5
        border.color: Theme.background
    }
}
