import QtQuick
import Quelmo.Design
import Quelmo.PartnerDetail

// One partner screen at a time, built with what the test hands in: show(screen, properties).
Item {
    id: root
    width: 600
    height: 560

    readonly property var screen: loader.item

    function show(name, properties) {
        loader.setSource("qrc:/qt/qml/Quelmo/PartnerDetail/" + name + ".qml", properties)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }
    Loader {
        id: loader
        anchors.fill: parent
    }
}
