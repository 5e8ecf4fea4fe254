import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// The hairline between the rows of a demonstration card, inset 10 on both sides.
Item {
    implicitHeight: 0.5
    width: parent ? parent.width : 0

    Rectangle {
        x: 10
        width: parent.width - 20
        height: parent.height
        color: Theme.border
    }
}
