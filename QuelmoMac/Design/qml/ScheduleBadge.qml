import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// When a blocklist entry blocks: "ALWAYS" or the schedule's summary. Read-only it is a plain tag;
// otherwise a flat button with a chevron that emits tapped(). A screen reader hears whose schedule
// it is and in which time zone: "Schedule for example.com: M-F 9A-5P, Europe/Paris".
T.AbstractButton {
    id: control

    // scheduleBadgeText() of the entry's schedule; empty also reads "ALWAYS".
    property string summary
    // The same in words (scheduleBadgeWords()), which a screen reader says instead of the letters.
    property string spokenSummary
    // The entry it belongs to (a domain, a service) and the time zone of its schedule, if any.
    property string subject
    property string zone
    property bool isActive: true
    property bool readOnly: false
    signal tapped()

    readonly property string badgeText: summary.length > 0 ? summary : "ALWAYS"
    readonly property color tint: isActive ? Theme.accentText : Theme.textSecondary

    readonly property string spokenText: (subject.length > 0 ? "Schedule for " + subject : "Schedule") + ": "
                                         + (spokenSummary.length > 0 ? spokenSummary : badgeText)
                                         + (badgeText !== "ALWAYS" && zone.length > 0 ? ", " + zone : "")

    enabled: !readOnly
    Accessible.name: spokenText
    // A read-only tag is words, not a control: its label says them.
    Accessible.ignored: readOnly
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
            QuelmoText {
                Accessible.ignored: !control.readOnly
                Accessible.name: control.spokenText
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
