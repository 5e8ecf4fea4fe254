import QtQuick
import Quelmo.Design

// The home screen: for now an empty page with its title.
Item {
    id: root

    property var viewModel: null
    // Asks the window to switch the sidebar to a destination title ("Partners", "Blocklist").
    signal switchTab(string item)

    Text {
        x: 32
        y: 36
        text: "Home"
        font: Theme.serif24
        color: Theme.textPrimary
    }
}
