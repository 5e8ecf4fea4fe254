import QtQuick
import QtQuick.Window
import QtTest
import Quelmo.Design

// Endless motions move in steps while they can be seen, and stand still while their item, its
// screen or its window is hidden.
Item {
    id: root
    width: 400
    height: 300

    GhostMascotView { id: mascot }
    DayDot { id: today; x: 200; status: "today"; passing: true }
    DayDot { id: past; x: 220; status: "pass" }
    Shimmer {
        id: shimmer
        y: 160
        Rectangle { width: 60; height: 20 }
    }

    Component {
        id: windowComponent
        Window {
            width: 200
            height: 200
            visible: true
            property alias mascot: ghost
            GhostMascotView { id: ghost }
        }
    }

    TestCase {
        name: "IdleMotion"
        when: windowShown

        function holdsStill(read) {
            wait(2 * 66)
            const held = read()
            wait(4 * 66)
            compare(read(), held)
        }

        function test_theMascotFloatsAndBlinksOnItsClock() {
            compare(mascot.floatAt(0), 12)
            compare(mascot.floatAt(1750), -12)
            compare(mascot.floatAt(3500), 12)
            compare(mascot.eyeScaleAt(1000), 1)
            fuzzyCompare(mascot.eyeScaleAt(3840), 0.05, 0.001)
            compare(mascot.eyeScaleAt(4000), 1)
            const start = mascot.floatOffset
            tryVerify(() => mascot.floatOffset !== start)
            // The drawing moves by a transform; the painted layers keep their place.
            const ghost = findChild(mascot, "ghost")
            fuzzyCompare(ghost.transform[0].y, mascot.floatOffset * 120 / 384, 0.001)
        }

        function test_hiddenItemsStandStill_data() {
            return [{ tag: "mascot", item: mascot, read: () => mascot.floatOffset },
                    { tag: "today", item: today, read: () => today.children[0].opacity },
                    { tag: "shimmer", item: shimmer, read: () => shimmer.phase }]
        }

        function test_hiddenItemsStandStill(data) {
            tryVerify(() => data.item.OnScreen.shown)
            data.item.visible = false
            verify(!data.item.OnScreen.shown)
            holdsStill(data.read)
            data.item.visible = true
            const held = data.read()
            tryVerify(() => data.read() !== held)
        }

        function test_todayPulsesBetweenItsOpacities() {
            compare(today.pulseAt(0), 0.35)
            fuzzyCompare(today.pulseAt(1200), 0.55, 0.001)
            compare(today.pulseAt(2400), 0.35)
            verify(today.pulsing)
            verify(!past.pulsing)
            compare(past.children[0].opacity, 1)
        }

        // Item.visible stays true while the window is hidden: the motions follow the window.
        function test_aHiddenWindowStopsItsMotions() {
            const window = createTemporaryObject(windowComponent, root)
            tryVerify(() => window.mascot.OnScreen.shown)
            window.visible = false
            verify(window.mascot.visible)
            verify(!window.mascot.OnScreen.shown)
            holdsStill(() => window.mascot.floatOffset)
            window.visible = true
            tryVerify(() => window.mascot.OnScreen.shown)
            const held = window.mascot.floatOffset
            tryVerify(() => window.mascot.floatOffset !== held)
        }
    }
}
