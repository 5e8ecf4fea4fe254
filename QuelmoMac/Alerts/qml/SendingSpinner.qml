import QtQuick
import Quelmo.Design

// The small turning ring shown while a note is on its way.
Item {
    id: root

    property color color: Theme.accent

    implicitWidth: 20
    implicitHeight: 20
    scale: 0.7

    Canvas {
        id: ring
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 2.2
            ctx.lineCap = "round"
            ctx.strokeStyle = root.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - 2, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.OnScreen.shown
        }
    }
    onColorChanged: ring.requestPaint()
}
