import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// The hairline between the rows of a demonstration card, inset 10 on both sides. It is at least
// one device pixel thick, so every row's line is drawn whatever the row's position and the scale.
Item {
    objectName: "demoDivider"
    implicitHeight: line.thickness
    width: parent ? parent.width : 0

    Hairline {
        id: line
        x: 10
        width: parent.width - 20
        height: parent.height
    }
}
