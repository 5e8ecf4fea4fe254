import QtQuick
import QtQuick.Window
import Quelmo.Design

// A window of the application: the theme's background, and a palette drawn from the theme so
// the standard controls inside it (spinners, text fields, scroll bars) follow light and dark too.
Window {
    color: Theme.background

    palette.window: Theme.background
    palette.windowText: Theme.textPrimary
    palette.base: Theme.surface
    palette.alternateBase: Theme.backgroundAlt
    palette.text: Theme.textPrimary
    palette.button: Theme.surface
    palette.buttonText: Theme.textPrimary
    palette.placeholderText: Theme.textTertiary
    palette.highlight: Theme.accent
    palette.highlightedText: "white"
    palette.light: Theme.backgroundAlt
    palette.midlight: Theme.border
    palette.mid: Theme.borderStrong
    // The standard spinner draws in this colour.
    palette.dark: Theme.textSecondary
    palette.shadow: Theme.borderStrong
}
