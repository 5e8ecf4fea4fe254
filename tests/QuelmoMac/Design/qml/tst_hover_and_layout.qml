import QtQuick
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 400
    height: 400

    Rectangle {
        id: faded
        width: 100; height: 40
        HoverUnderline { id: underline }
    }
    Rectangle {
        id: darkened
        x: 120; width: 100; height: 40
        HoverDarken { id: darken; cornerRadius: 8 }
        MouseArea { id: content; anchors.fill: parent }
    }

    MouseArea { id: beneath; x: 0; y: 60; width: 140; height: 140 }
    GhostMascotView { id: mascot; x: 0; y: 60 }

    FlowLayout {
        id: flow
        y: 220
        width: 100
        spacing: 4
        Rectangle { implicitWidth: 40; implicitHeight: 10 }
        Rectangle { implicitWidth: 40; implicitHeight: 20 }
        Rectangle { implicitWidth: 40; implicitHeight: 10 }
    }
    FlowLayout {
        id: openFlow
        y: 300
        spacing: 4
        Repeater {
            model: [10, 20]
            Rectangle { required property int modelData; implicitWidth: 40; implicitHeight: modelData }
        }
    }

    SignalSpy { id: contentClicks; target: content; signalName: "clicked" }
    SignalSpy { id: beneathClicks; target: beneath; signalName: "clicked" }

    TestCase {
        name: "HoverAndLayout"
        when: windowShown

        function test_underlineFadesAndRestores() {
            mouseMove(faded, 50, 20)
            tryCompare(faded, "opacity", 0.7)
            mouseMove(root, 390, 390)
            tryCompare(faded, "opacity", 1)
        }

        function test_darkenFollowsTheAppearanceAndPassesClicks() {
            Theme.dark = false
            mouseMove(darkened, 50, 20)
            tryCompare(darken, "opacity", 0.05)
            compare(darken.color, Qt.color("black"))
            Theme.dark = true
            compare(darken.color, Qt.color("white"))
            Theme.dark = false
            mouseClick(darkened)
            compare(contentClicks.count, 1)
        }

        function test_mascotLetsClicksThrough() {
            mouseClick(mascot, 70, 70)
            compare(beneathClicks.count, 1)
        }

        function test_flowWrapsAndMeasuresWhatItPlaces() {
            const items = flow.children
            compare(items[2].x, 0)
            compare(items[2].y, 24)
            compare(items[1].x, 44)
            compare(flow.implicitWidth, 84)
            compare(flow.implicitHeight, 34)
            // Without a width everything stays in one row.
            compare(openFlow.children[0].x, 0)
            compare(openFlow.children[1].x, 44)
            compare(openFlow.children[1].y, 0)
            compare(openFlow.implicitWidth, 84)   // the Repeater takes no place
            compare(openFlow.implicitHeight, 20)
        }
    }
}
