import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// A domain with its favicon on a faint rounded chip, as the blocklist and the activity feed show
// it, at the size of a demonstration card.
Rectangle {
    id: chip
    objectName: "domainChip"

    property string domain
    property real iconSize: 9
    property real iconRadius: 2
    property real spacing: 4
    property real horizontalPadding: 6
    property real verticalPadding: 3
    property font font: Theme.monoFont(7)
    property color textColor: Theme.textPrimary
    // The chip's fill and border colour; the border is stronger than the fill.
    property color tint: Theme.textPrimary

    implicitWidth: row.implicitWidth + 2 * horizontalPadding
    implicitHeight: row.implicitHeight + 2 * verticalPadding
    color: Theme.alpha(tint, 0.05)
    border.width: Theme.hairline(Screen.devicePixelRatio)
    border.color: Theme.alpha(tint, 0.08)

    Row {
        id: row
        x: chip.horizontalPadding
        y: chip.verticalPadding
        spacing: chip.spacing

        CachedAsyncImage {
            width: chip.iconSize
            height: chip.iconSize
            anchors.verticalCenter: parent.verticalCenter
            url: DemoFavicons.url(chip.domain)
            cornerRadius: chip.iconRadius
            placeholder: Component {
                Rectangle {
                    width: chip.iconSize
                    height: chip.iconSize
                    radius: chip.iconRadius
                    color: Theme.alpha(Theme.textPrimary, 0.12)
                }
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.domain
            font: chip.font
            color: chip.textColor
        }
    }
}
