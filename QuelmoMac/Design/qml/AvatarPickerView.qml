import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Grid of the ten faces under the caption "Avatar", showing the owner's `selectedAvatar` (raw
// text). Pressing a face emits picked() with it for the owner to store; the picker never writes
// `selectedAvatar` itself, so the owner's binding keeps following, and never clears it:
//     AvatarPickerView { selectedAvatar: model.avatarId; onPicked: avatar => model.avatarId = avatar }
Column {
    id: root

    property string selectedAvatar   // raw text; empty for none
    property int columns: 5
    property real columnSpacing: 8
    signal picked(string avatar)

    Layout.fillWidth: true
    spacing: 8

    SectionLabel { text: "Avatar" }

    Grid {
        id: grid
        width: root.width
        columns: root.columns
        rowSpacing: 8
        columnSpacing: root.columnSpacing
        readonly property real cellWidth: (width - (columns - 1) * columnSpacing) / columns

        Repeater {
            model: Avatars.all
            Item {
                id: cell
                required property string modelData
                readonly property bool selected: root.selectedAvatar === modelData
                width: Math.max(56, grid.cellWidth)
                height: 56

                QuelmoPressable {
                    objectName: "avatar-" + cell.modelData
                    anchors.centerIn: parent
                    width: 56
                    height: 56
                    cornerRadius: 28
                    // One face of the ten is chosen: the ten are one Tab stop, moved by arrows.
                    checkable: true
                    autoExclusive: true
                    choiceGroup: grid
                    showsChecked: cell.selected
                    Accessible.name: cell.modelData
                    onClicked: root.picked(cell.modelData)

                    Item {
                        anchors.fill: parent
                        opacity: cell.selected ? 1 : 0.5
                        Behavior on opacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }

                        PixelAvatarView {
                            anchors.centerIn: parent
                            width: 52
                            height: 52
                            size: 52
                            avatar: cell.modelData
                        }
                        Rectangle {
                            anchors.fill: parent
                            radius: width / 2
                            color: "transparent"
                            border.width: 2.5
                            border.color: cell.selected ? Theme.accent : "transparent"
                            Behavior on border.color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
                        }
                    }
                }
            }
        }
    }
}
