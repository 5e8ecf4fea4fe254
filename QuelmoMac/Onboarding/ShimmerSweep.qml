import QtQuick

// Sweeps a status word's dimmer band from the left edge to beyond the right every 2 s, starting
// again from the left each time, until stopped.
NumberAnimation {
    from: 0
    to: 1.5
    duration: 2000
    easing.type: Easing.InOutQuad
    loops: Animation.Infinite
}
