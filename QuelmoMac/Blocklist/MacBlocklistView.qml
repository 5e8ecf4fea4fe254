import QtQuick
import Quelmo.Design

// The blocklist screen: for now an empty page with its title.
Item {
    id: root

    property var viewModel: null

    Text {
        x: 32
        y: 36
        text: "Blocklist"
        font: Theme.serif24
        color: Theme.textPrimary
    }
}
