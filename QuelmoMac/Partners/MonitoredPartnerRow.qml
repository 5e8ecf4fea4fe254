import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Partners

// One person the user watches: avatar with the protection dot, name, state line, chevron. Its
// name says which partnership it is (the same person may also watch the user).
T.AbstractButton {
    id: root

    // A row of the view model's `monitored` list.
    property var entry: ({})

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight + 16
    hoverEnabled: true
    Accessible.name: (root.entry.spokenName || root.entry.name || "") + " (you monitor)"
    // "protected for 42 days 0 hours" says "protected" already.
    Accessible.description: (root.entry.isActive === true && statsLine.visible && statsLine.showsTime
                             ? [] : [root.entry.isActive === true ? "protected" : "not protected"])
                            .concat(statsLine.visible ? [statsLine.spokenText] : []).join(", ")

    HoverHighlight { cornerRadius: 8; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
    FocusRing { cornerRadius: 8 }

    contentItem: Item {}

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 10

        UserAvatarView {
            avatarId: root.entry.avatarId || undefined
            initials: root.entry.initials || ""
            size: 32
            isActive: root.entry.isActive === true
        }
        Column {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            MiddleElidedText {
                width: parent.width
                Accessible.ignored: true
                fullText: root.entry.name || ""
                font: Theme.tracked(Theme.body16Medium, -0.2)
                color: Theme.textPrimary
            }
            PartnerStatsLine {
                id: statsLine
                objectName: "statsLine"
                visible: root.entry.hasSummary === true
                summary: root.entry
                flame: true
            }
        }
        SymbolIcon {
            Layout.alignment: Qt.AlignVCenter
            name: "chevron.right"
            size: 11
            weight: Font.Medium
            color: Theme.textTertiary
        }
    }
}
