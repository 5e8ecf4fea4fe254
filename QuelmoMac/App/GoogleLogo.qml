import QtQuick

// The four-colour "G" mark, drawn on a 48-unit grid: the yellow ring first, then the red upper
// arc, the green lower arc and the blue right side with its bar.
Canvas {
    id: root
    property real size: 16

    width: size
    height: size
    renderStrategy: Canvas.Immediate

    onPaint: {
        const ctx = getContext("2d")
        const k = width / 48
        ctx.reset()
        ctx.scale(k, k)
        ctx.lineWidth = 9
        ctx.lineCap = "butt"
        const arc = (color, from, to) => {
            ctx.strokeStyle = color
            ctx.beginPath()
            ctx.arc(24, 24, 15.5, from * Math.PI / 180, to * Math.PI / 180, false)
            ctx.stroke()
        }
        arc(Qt.rgba(0.984, 0.737, 0.02, 1), 0, 360)
        arc(Qt.rgba(0.918, 0.263, 0.208, 1), 200, 320)
        arc(Qt.rgba(0.204, 0.659, 0.325, 1), 45, 155)
        arc(Qt.rgba(0.259, 0.522, 0.957, 1), 0, 45)
        ctx.fillStyle = Qt.rgba(0.259, 0.522, 0.957, 1)
        ctx.fillRect(24, 19.5, 20, 9)
        // The opening above the bar.
        ctx.clearRect(33, 5, 15, 14.5)
    }
}
