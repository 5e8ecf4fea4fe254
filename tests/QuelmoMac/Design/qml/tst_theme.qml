import QtQuick
import QtTest
import Quelmo.Design

TestCase {
    name: "Theme"

    function cleanup() { Theme.dark = false }

    function test_appearanceFlagSwitchesEveryColour() {
        Theme.dark = false
        compare(Theme.accent, Qt.color("#2B5E49"))
        compare(Theme.background, Qt.color("#FFFFFF"))
        compare(Theme.dangerStrong, Qt.color("#8B1A1A"))
        Theme.dark = true
        compare(Theme.accent, Qt.color("#3D8B6E"))
        compare(Theme.background, Qt.color("#191919"))
        compare(Theme.dangerStrong, Qt.color("#C04040"))
    }

    function test_accentTintCarriesItsOwnOpacity() {
        Theme.dark = true
        compare(Theme.accentTint.a.toFixed(2), "0.15")
        compare(Theme.accentTint.r, Theme.accent.r)
        Theme.dark = false
        compare(Theme.accentTint.a.toFixed(2), "0.08")
        compare(Theme.accentTint.g, Theme.accent.g)
    }

    function test_hexColoursFromData() {
        compare(Theme.hex(" #2b5e49 "), Qt.color("#2B5E49"))
        compare(Theme.hex("#FFF"), Qt.color("black"))
    }

    function test_headlineIsBody16Medium() {
        compare(Theme.headline, Theme.body16Medium)
    }

    function test_displayFacesAreTheBundledSerif() {
        compare(Theme.displayItalic48.family, "Instrument Serif")
        verify(Theme.displayItalic36.italic)
        verify(!Theme.serif20.italic)
        compare(Theme.serif24.pixelSize, 24)
        compare(Theme.displayFont(64, true).family, Theme.displayItalic48.family)
        compare(Theme.displayFont(64, true).pixelSize, 64)
    }
}
