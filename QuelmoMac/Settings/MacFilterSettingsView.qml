import QtQuick
import Quelmo.Design

// This machine's filter settings: for now an empty page with its title.
Item {
    Text {
        x: 32
        y: 36
        text: "Filters"
        font: Theme.serif24
        color: Theme.textPrimary
    }
}
