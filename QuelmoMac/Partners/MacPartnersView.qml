import QtQuick
import Quelmo.Design

// The partners screen: for now an empty page with its title.
Item {
    Text {
        x: 32
        y: 36
        text: "Partners"
        font: Theme.serif24
        color: Theme.textPrimary
    }
}
