import QtQuick
import Quelmo.Design

// One line of a name the user or a partner chose (a domain, a device, a person) that gives way
// in the middle when short of room, so a domain keeps the end that names the site. While it is
// shortened, the whole name shows as a tooltip under the pointer. A screen reader reads the whole
// name; inside a control that says it already, give `Accessible.ignored: true`.
Item {
    id: root

    Accessible.role: Accessible.StaticText
    Accessible.name: fullText

    property string fullText
    property alias font: label.font
    property alias color: label.color
    property alias horizontalAlignment: label.horizontalAlignment
    readonly property string shownText: label.text
    readonly property bool truncated: label.text !== fullText

    implicitWidth: Math.ceil(metrics.advanceWidth)
    implicitHeight: label.implicitHeight

    TextMetrics {
        id: metrics
        font: label.font
        text: root.fullText
    }

    Text {
        id: label
        objectName: "elidedLabel"
        anchors.fill: parent
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        text: root.width > 0 ? Format.elidedMiddle(root.fullText, font, root.width) : root.fullText
        // Rounding between the two measures must never spill past the item.
        elide: Text.ElideRight
    }

    HoverHandler {
        id: hover
    }

    PlainToolTip {
        objectName: "fullNameTip"
        visible: hover.hovered && root.truncated
        text: root.fullText
        font: Theme.body14
        palette.toolTipText: Theme.textPrimary
        background: Rectangle {
            radius: 4
            color: Theme.backgroundAlt
            border.width: Theme.hairline(Screen.devicePixelRatio)
            border.color: Theme.borderStrong
        }
    }
}
