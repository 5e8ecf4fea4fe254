import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// The large status word of a demonstration card: serif italic, swept by a dimmer band at `phase`,
// with an optional glow of `glowRadius`. A new text crossfades with the old one over
// `textDuration`.
Item {
    id: word

    property string text
    property font font: Theme.displayFont(16, true)
    property color color: Theme.accent
    property real phase: 0
    property real edgeOpacity: 0.75
    property real centreOpacity: 0.55
    property real glowOpacity: 0
    property real glowRadius: 0
    property int textDuration: 300

    implicitWidth: Math.max(current.textWidth, previous.opacity > 0 ? previous.textWidth : 0)
    implicitHeight: current.textHeight

    component Face: ShimmerText {
        anchors.centerIn: parent
        font: word.font
        color: word.color
        phase: word.phase
        edgeOpacity: word.edgeOpacity
        centreOpacity: word.centreOpacity
        glowOpacity: word.glowOpacity
        glowRadius: word.glowRadius
        // Room for the glow around the text; none without one, so the word covers nothing near it.
        padding: 2 * word.glowRadius
    }

    Face { id: previous; opacity: 0 }
    Face { id: current; objectName: "statusWord"; text: word.text }

    property string shownText
    property bool ready: false
    Component.onCompleted: {
        shownText = text
        ready = true
    }

    onTextChanged: {
        if (!ready)
            return
        previous.text = shownText
        shownText = text
        previous.opacity = 1
        current.opacity = 0
        fade.restart()
    }

    ParallelAnimation {
        id: fade
        NumberAnimation { target: previous; property: "opacity"; to: 0; duration: word.textDuration; easing.type: Easing.InOutQuad }
        NumberAnimation { target: current; property: "opacity"; to: 1; duration: word.textDuration; easing.type: Easing.InOutQuad }
    }
}
