import QtQuick
import Quelmo.Design

// A safe-search engine as a chip: its favicon, name and "SAFE MODE", brighter while it is on.
// A screen reader reads its words.
Rectangle {
    id: chip

    Accessible.role: Accessible.StaticText
    Accessible.name: (engine.name || "") + ", SAFE MODE"

    // {id, name, domain, faviconUrl}
    property var engine: ({})
    property bool isOn: false

    implicitWidth: chipContent.implicitWidth + 20
    implicitHeight: chipContent.implicitHeight + 10
    radius: 6
    color: Theme.alpha(Theme.info, chip.isOn ? 0.08 : 0.04)
    border.width: Theme.hairline(Screen.devicePixelRatio)
    border.color: Theme.alpha(Theme.info, chip.isOn ? 0.18 : 0.08)
    Row {
        id: chipContent
        anchors.centerIn: parent
        spacing: 7
        CachedAsyncImage {
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            url: chip.engine.faviconUrl
            cornerRadius: 3
            placeholder: Rectangle {
                width: 14
                height: 14
                radius: 3
                color: Theme.alpha(Theme.info, 0.15)
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: chip.engine.name
            font: Theme.mono14
            color: chip.isOn ? Theme.textPrimary : Theme.textSecondary
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "SAFE MODE"
            font: Theme.monoFont(9, Font.Medium)
            color: Theme.infoText
        }
    }
}
