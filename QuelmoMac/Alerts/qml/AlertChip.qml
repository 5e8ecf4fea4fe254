import QtQuick
import Quelmo.Design

// The chip of a domain, a service or a search engine in an event line: a small icon (or its
// placeholder square) and the name on a faint tinted plate.
Rectangle {
    id: root

    property color tint
    property real fillOpacity: 0.06
    property real borderOpacity: 0.12
    property real placeholderOpacity: 0.15
    // The icon's address; with `alwaysShowIcon` the placeholder stands in when there is none.
    property var faviconUrl: undefined
    property bool alwaysShowIcon: false
    property string name
    // A second, smaller text after the name ("SAFE MODE").
    property string suffix
    // The most the chip may take; a longer name gives way in the middle.
    property real maximumWidth: Infinity

    readonly property bool hasUrl: typeof faviconUrl === "string" && faviconUrl !== ""
    readonly property bool showsIcon: hasUrl || alwaysShowIcon

    implicitWidth: Math.min(row.implicitWidth + 14, maximumWidth)
    implicitHeight: row.implicitHeight + 6
    radius: 4
    color: Theme.alpha(tint, fillOpacity)
    border.width: Theme.hairline(Screen.devicePixelRatio)
    border.color: Theme.alpha(tint, borderOpacity)

    Row {
        id: row
        x: 7
        anchors.verticalCenter: parent.verticalCenter
        spacing: 5

        CachedAsyncImage {
            objectName: "chipIcon"
            visible: root.showsIcon
            anchors.verticalCenter: parent.verticalCenter
            width: 11
            height: 11
            cornerRadius: 2
            url: root.hasUrl ? root.faviconUrl : ""
            placeholder: Component {
                Rectangle {
                    width: 11
                    height: 11
                    radius: 2
                    color: Theme.alpha(root.tint, root.placeholderOpacity)
                }
            }
        }
        MiddleElidedText {
            objectName: "chipName"
            // The event line says it.
            Accessible.ignored: true
            anchors.verticalCenter: parent.verticalCenter
            // What is left beside the icon, the suffix, the spacing and the padding.
            width: Math.max(0, Math.min(implicitWidth, root.maximumWidth - 14
                                        - (root.showsIcon ? 11 + row.spacing : 0)
                                        - (suffixText.visible ? suffixText.implicitWidth + row.spacing : 0)))
            fullText: root.name
            font: Theme.monoFont(11)
            color: Theme.textPrimary
        }
        Text {
            id: suffixText
            textFormat: Text.PlainText
            visible: root.suffix !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: root.suffix
            font: Theme.monoFont(8, Font.Medium)
            color: Theme.textColor(root.tint)
        }
    }
}
