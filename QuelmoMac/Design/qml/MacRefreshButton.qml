import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// Header button whose arrow turns while a load runs. It starts turning only when `isLoading`
// changes to true while it is shown, and every click emits clicked(), loading or not.
T.AbstractButton {
    id: control

    property bool isLoading: false
    readonly property real iconRotation: arrow.rotation
    readonly property bool spinning: spin.running

    implicitWidth: 28
    implicitHeight: 28
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: qsTr("Refresh")

    // The value given at creation is no change: a button shown while loading stays at rest.
    property bool shown: false
    Component.onCompleted: shown = true

    onIsLoadingChanged: {
        if (!shown)
            return
        if (isLoading) {
            rest.stop()
            arrow.rotation = 0
            spin.restart()
        } else {
            spin.stop()
            rest.restart()
        }
    }

    NumberAnimation { id: spin; target: arrow; property: "rotation"; from: 0; to: 360; duration: 800; loops: Animation.Infinite }
    NumberAnimation { id: rest; target: arrow; property: "rotation"; to: 0; duration: 300 }

    contentItem: Item {
        SymbolIcon {
            id: arrow
            anchors.centerIn: parent
            name: "arrow.clockwise"
            size: 12
            weight: Font.Medium
            color: control.hovered ? Theme.textPrimary : Theme.textSecondary
        }
    }

    background: Rectangle {
        radius: 6
        color: Theme.textPrimary
        opacity: control.hovered ? 0.06 : 0
        Behavior on opacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    }

    FocusRing { cornerRadius: 6 }
}
