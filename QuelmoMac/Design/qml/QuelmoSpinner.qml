import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// The indeterminate progress indicator: a turning arc over a faint ring, by default in the theme's
// secondary text colour (white on a filled accent or danger button), so it shows on light and
// dark backgrounds alike; a screen that wants it tinted sets `color`.
T.BusyIndicator {
    id: control

    // True on a filled accent or danger button.
    property bool onFill: false
    property color color: onFill ? "white" : Theme.textSecondary

    implicitWidth: 20
    implicitHeight: 20
    padding: 0

    contentItem: Item {
        opacity: control.running ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }

        Canvas {
            id: arc
            anchors.fill: parent
            readonly property color tint: control.color
            onTintChanged: requestPaint()
            onWidthChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const line = Math.max(2, width / 9)
                const radius = Math.min(width, height) / 2 - line / 2
                ctx.lineWidth = line
                ctx.lineCap = "round"
                ctx.strokeStyle = Qt.rgba(tint.r, tint.g, tint.b, 0.25)
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, radius, 0, 2 * Math.PI)
                ctx.stroke()
                ctx.strokeStyle = tint
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, radius, -Math.PI / 2, Math.PI)
                ctx.stroke()
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: control.running && control.OnScreen.shown
            }
        }
    }
}
