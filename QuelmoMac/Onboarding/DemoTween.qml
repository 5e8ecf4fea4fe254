import QtQuick

// Moves one property of a demonstration to a new value on the curve a step names (a map from
// Motion); a later move of the same property takes over from wherever this one stands. Without a
// curve the value is set at once.
PropertyAnimation {
    function go(value, curve) {
        stop()
        if (!curve) {
            target[property] = value
            return
        }
        to = value
        duration = curve.duration
        easing.type = curve.type
        easing.overshoot = curve.overshoot
        start()
    }
}
