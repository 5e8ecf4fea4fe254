import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.App
import Quelmo.Shell

// The ready state's sidebar: the header, the four main destinations and Settings at the bottom.
// Tab reaches the rows; Up and Down move between them, Space or Return chooses one.
FocusScope {
    id: root

    property string selection
    property string hoveredNavItem
    property int blocklistCount: 0
    // The DNS proxy manager's protectionStatus and notRunningReason: the header says "Protected"
    // only while the DNS proxy serves, and why not in its tooltip.
    property string protectionStatus: "protected"
    property string notRunningReason: ""
    readonly property string statusText: ProtectionWords.statusText(protectionStatus)
    readonly property string statusReason: ProtectionWords.reason(protectionStatus, notRunningReason)
    readonly property color statusColor: Theme[ProtectionWords.colorRole(protectionStatus)]

    signal selected(string item)
    signal hovered(string item)

    // The rows in sidebar order, for the arrow keys.
    readonly property var rows: {
        const all = []
        for (let i = 0; i < mainRows.count; ++i)
            all.push(mainRows.itemAt(i))
        for (let j = 0; j < bottomRows.count; ++j)
            all.push(bottomRows.itemAt(j))
        return all.filter(row => !!row)
    }

    function moveFocus(from, step) {
        const index = rows.indexOf(from) + step
        if (index >= 0 && index < rows.length)
            rows[index].forceActiveFocus(Qt.TabFocusReason)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }
    // Protection lost or regained is said as it happens, with its reason, wherever the keyboard
    // is: the sidebar is there on every screen of the ready window.
    QuelmoMessage {
        objectName: "protectionChange"
        spokenOnly: true
        text: root.statusReason ? root.statusText + ". " + root.statusReason : root.statusText
    }

    component NavButton: QuelmoPressable {
        id: row
        required property var modelData
        readonly property string title: modelData.title
        readonly property bool isSelected: root.selection === title
        readonly property bool isHovered: root.hoveredNavItem === title
        readonly property int badgeCount: title === "Blocklist" ? root.blocklistCount : 0

        objectName: "nav-" + title
        Layout.fillWidth: true
        // From the symbol and the title only: the count badge is taller than the title, and the
        // rows below must not move when it comes or goes.
        implicitHeight: Math.max(symbolBox.implicitHeight, titleText.implicitHeight) + 12
        cornerRadius: 6
        hoverEnabled: false // the row's own area reports the pointer
        // The screen shown is said as selected; the count beside Blocklist too. A screen reader
        // says neither a selected push button nor its change: a row is a page tab, checked while
        // its screen is shown. Said again when that changes (Return on a row), the row says its
        // name and role only, so the name says it is current.
        Accessible.name: isSelected ? title + ", current section" : title
        isPageTab: true
        checkable: true
        showsChecked: isSelected
        Accessible.selected: isSelected
        Accessible.description: badgeCount > 0 ? badgeCount + " blocked" : ""
        onClicked: root.selected(row.title)
        Keys.onUpPressed: root.moveFocus(row, -1)
        Keys.onDownPressed: root.moveFocus(row, 1)
        Keys.onReturnPressed: root.selected(row.title)
        Keys.onEnterPressed: root.selected(row.title)

        Rectangle {
            anchors.fill: parent
            radius: 6
            color: row.isSelected ? Theme.alpha(Theme.accent, 0.08)
                 : row.isHovered ? Theme.alpha(Theme.textPrimary, 0.04) : "transparent"
            Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
        }
        RowLayout {
            id: rowLayout
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 8
            Item {
                id: symbolBox
                implicitWidth: 20
                implicitHeight: 16
                SymbolIcon {
                    anchors.centerIn: parent
                    width: 15
                    height: 15
                    name: row.modelData.symbol
                    size: 13
                    weight: Font.Medium
                    color: row.isSelected ? Theme.accent : Theme.textSecondary
                }
            }
            Text {
                id: titleText
                text: row.title
                font: Theme.systemFont(13, row.isSelected ? Font.DemiBold : Font.Normal)
                color: row.isSelected ? Theme.textPrimary : Theme.textSecondary
            }
            Item { Layout.fillWidth: true }
            Rectangle {
                objectName: "badge"
                visible: row.badgeCount > 0
                implicitWidth: badgeText.implicitWidth + 10
                implicitHeight: badgeText.implicitHeight + 4
                radius: 3
                color: Theme.alpha(Theme.textPrimary, 0.06)
                Text {
                    id: badgeText
                    objectName: "badgeText"
                    anchors.centerIn: parent
                    text: String(row.badgeCount)
                    font: Theme.monoFont(10, Font.Medium)
                    color: Theme.textTertiary
                }
            }
        }
        HoverHandler {
            onHoveredChanged: {
                if (hovered)
                    root.hovered(row.title)
                else if (root.hoveredNavItem === row.title)
                    root.hovered("")
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            spacing: 4
            RowLayout {
                spacing: 8
                AppIcon { size: 24 }
                QuelmoText {
                    heading: true
                    text: "quelmo"
                    font: Theme.tracked(Theme.displayItalic36, -1)
                    color: Theme.textPrimary
                }
            }
            RowLayout {
                spacing: 6
                HoverHandler { id: statusHover }
                PlainToolTip {
                    objectName: "statusToolTip"
                    visible: statusHover.hovered && text !== ""
                    text: root.statusReason
                    width: Math.min(implicitWidth, 320)
                }
                Rectangle {
                    objectName: "protectedDot"
                    implicitWidth: 6
                    implicitHeight: 6
                    radius: 3
                    color: root.statusColor
                }
                QuelmoText {
                    objectName: "protectionStatus"
                    Accessible.description: root.statusReason
                    text: root.statusText
                    font: Theme.tracked(Theme.mono11Medium, 0.8)
                    color: Theme.textColor(root.statusColor)
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Layout.topMargin: 12
            spacing: 2
            Repeater {
                id: mainRows
                model: MacNav.mainItems
                delegate: NavButton {}
            }
        }

        Item { Layout.fillHeight: true }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            spacing: 2
            Repeater {
                id: bottomRows
                model: MacNav.bottomItems
                delegate: NavButton {}
            }
        }
    }
}
