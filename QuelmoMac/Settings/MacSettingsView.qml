import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// The settings screen: for now its title and the appearance choice, stored as "macAppearance".
Item {
    id: root

    // Holds `macAppearance` (the stored raw value) and `appearanceModes` (the raw values in order).
    property var preferences: null

    ColumnLayout {
        x: 32
        y: 36
        width: parent.width - 64
        spacing: 24

        Text {
            text: "Settings"
            font: Theme.serif24
            color: Theme.textPrimary
        }

        ColumnLayout {
            spacing: 10
            SectionLabel { text: "Appearance" }
            Row {
                id: modes
                spacing: 6
                Repeater {
                    model: root.preferences ? root.preferences.appearanceModes : []
                    delegate: Rectangle {
                        required property string modelData
                        readonly property bool chosen: root.preferences && root.preferences.macAppearance === modelData
                        objectName: "appearance-" + modelData
                        width: label.implicitWidth + 24
                        height: 28
                        radius: 6
                        color: chosen ? Theme.alpha(Theme.accent, 0.12) : Theme.alpha(Theme.textPrimary, 0.04)
                        border.width: chosen ? 1 : 0
                        border.color: Theme.accent
                        Text {
                            id: label
                            anchors.centerIn: parent
                            text: modelData.toUpperCase()
                            font: Theme.tracked(Theme.mono11Medium, 0.8)
                            color: parent.chosen ? Theme.accent : Theme.textSecondary
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.preferences.macAppearance = modelData
                        }
                    }
                }
            }
        }
    }
}
