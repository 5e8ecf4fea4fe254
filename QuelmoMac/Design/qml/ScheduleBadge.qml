import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// When a blocklist entry blocks: "ALWAYS" or the schedule's summary. Read-only it is a plain tag;
// otherwise a flat button with a chevron that emits tapped().
T.AbstractButton {
    id: control

    // scheduleBadgeText() of the entry's schedule; empty also reads "ALWAYS".
    property string summary
    property bool isActive: true
    property bool readOnly: false
    signal tapped()

    readonly property string badgeText: summary.length > 0 ? summary : "ALWAYS"
    readonly property color tint: isActive ? Theme.accentText : Theme.textSecondary

    enabled: !readOnly
    Accessible.name: "Schedule: " + badgeText
    implicitWidth: row.implicitWidth + 12
    implicitHeight: row.implicitHeight + 6
    onClicked: tapped()

    background: Rectangle {
        color: control.isActive ? Theme.alpha(Theme.accent, 0.08) : Theme.alpha(Theme.textPrimary, 0.04)
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: control.isActive ? Theme.alpha(Theme.accent, 0.15) : Theme.alpha(Theme.textPrimary, 0.06)
    }

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 3
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: control.badgeText
                font: Theme.tracked(Theme.monoFont(9, Font.DemiBold), 0.5)
                color: control.tint
            }
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                visible: !control.readOnly
                name: "chevron.right"
                size: 7
                weight: Font.DemiBold
                color: control.tint
            }
        }
    }

    FocusRing { cornerRadius: 0 }
}
