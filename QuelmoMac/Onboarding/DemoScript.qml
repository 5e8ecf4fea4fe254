import QtQuick
import Quelmo.Onboarding

// The timeline of a demonstration card, running while the card is on screen: shown, in a window
// that is neither hidden nor minimised.
DemoTimeline {
    property Item card

    running: card !== null && card.visible && card.Window.window !== null
             && card.Window.visibility !== Window.Hidden && card.Window.visibility !== Window.Minimized
}
