import QtQuick
import Qt5Compat.GraphicalEffects
import Quelmo.Design

// Wraps loading content and sweeps a soft band of light across its shapes, left to right, every
// 1.5 s. The light is masked by the content, so transparent parts stay transparent. Renderers
// without shader effects show the content alone.
Item {
    id: root

    default property alias content: holder.data
    property real phase: 0
    readonly property bool supported: GraphicsInfo.api !== GraphicsInfo.Software

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
    }

    Item {
        id: light
        anchors.fill: parent
        visible: false
        Rectangle {
            x: (root.phase - 0.3) * parent.width
            width: 0.6 * parent.width
            height: parent.height
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 0.5; color: Qt.rgba(1, 1, 1, 0.4) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
    }

    OpacityMask {
        anchors.fill: parent
        visible: root.supported
        source: light
        maskSource: holder
    }

    NumberAnimation on phase {
        from: 0
        to: 1.3
        duration: 1500
        easing.type: Easing.InOutQuad
        loops: Animation.Infinite
        running: root.OnScreen.shown
    }
}
