import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.App

// The ready state's sidebar: the header, the four main destinations and Settings at the bottom.
Rectangle {
    id: root

    property string selection
    property string hoveredNavItem
    property int blocklistCount: 0

    signal selected(string item)
    signal hovered(string item)

    color: Theme.background

    component NavButton: Item {
        id: row
        required property var modelData
        readonly property string title: modelData.title
        readonly property bool isSelected: root.selection === title
        readonly property bool isHovered: root.hoveredNavItem === title
        readonly property int badgeCount: title === "Blocklist" ? root.blocklistCount : 0

        objectName: "nav-" + title
        Layout.fillWidth: true
        implicitHeight: rowLayout.implicitHeight + 12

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
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            onEntered: root.hovered(row.title)
            onExited: root.hovered("")
            onClicked: root.selected(row.title)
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
                Text {
                    text: "quelmo"
                    font: Theme.tracked(Theme.displayItalic36, -1)
                    color: Theme.textPrimary
                }
            }
            RowLayout {
                spacing: 6
                Rectangle {
                    objectName: "protectedDot"
                    implicitWidth: 6
                    implicitHeight: 6
                    radius: 3
                    color: Theme.accent
                }
                Text {
                    text: "Protected"
                    font: Theme.tracked(Theme.mono11Medium, 0.8)
                    color: Theme.accent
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
                model: MacNav.bottomItems
                delegate: NavButton {}
            }
        }
    }
}
