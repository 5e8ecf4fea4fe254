import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// A colour of a demonstration named by its theme role ("accent", "danger", …), so it follows the
// appearance at once in every phase, moving from the previous role to the new one on a step's curve.
QtObject {
    id: color

    property string role: "accent"
    property string fromRole: role
    property real progress: 1
    readonly property color value: mix(Theme[fromRole], Theme[role], Math.max(0, Math.min(1, progress)))

    function go(newRole, curve) {
        fromRole = progress >= 0.5 ? role : fromRole
        role = newRole
        progress = 0
        tween.go(1, curve)
    }

    function mix(a, b, t) {
        return Qt.rgba(a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t)
    }

    readonly property DemoTween tween: DemoTween { target: color; property: "progress" }
}
