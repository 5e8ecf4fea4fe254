import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Onboarding

// The blocked-domains card's script on a manual clock that also moves the animations.
Item {
    id: root
    width: 300
    height: 240

    ManualDemoClock { id: testClock; drivesAnimations: true }
    Component { id: card; DNSBlockingDemo { width: 280; height: 220; clock: testClock } }
    SignalSpy { id: finishedSpy; signalName: "finished" }

    TestCase {
        name: "DNSBlockingDemo"
        when: windowShown

        property real start: 0

        function make(properties) {
            const demo = createTemporaryObject(card, root, properties || {})
            start = testClock.now
            return demo
        }
        // Moves the clock to `seconds` after the card came on screen.
        function at(seconds) {
            testClock.advanceTo(start + Math.round(seconds * 1000))
        }
        function shown(demo, name) {
            const item = findChild(demo, name)
            return item !== null && item.visible
        }
        function cursorShown(demo) {
            return findChild(demo, "cursor").active
        }

        function dividers(item) {
            let found = []
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === "demoDivider" && child.visible)
                    found.push(child)
                found = found.concat(dividers(child))
            }
            return found
        }

        // Every row's hairline is drawn, whatever fraction of a pixel the row starts at.
        function test_everyDividerIsDrawn() {
            const demo = make()
            at(1.0)
            const lines = dividers(demo)
            compare(lines.length, 4)
            const image = grabImage(root)
            for (const line of lines) {
                const top = line.mapToItem(root, 0, 0).y
                let drawn = false
                for (let y = Math.floor(top); y <= Math.ceil(top + line.height) && !drawn; ++y)
                    drawn = !Qt.colorEqual(image.pixel(root.width / 2, y), image.pixel(root.width / 2, Math.floor(top) - 3))
                verify(drawn, "no line at " + top)
            }
        }

        function test_aRunAndTheNextOne() {
            const demo = make()
            compare(demo.domain.length, 10)
            compare(demo.contentOpacity, 0)
            // [seconds, state], in time order. With ten characters every 0.06 s typing ends at 1.1 s.
            const script = [
                [0.3, { contentOpacity: 1, typedCount: 0, showNewRow: false }],
                [0.49, { typedCount: 0 }],
                [0.5, { typedCount: 1 }],
                [0.56, { typedCount: 2 }],
                [1.03, { typedCount: 9 }],
                [1.04, { typedCount: 10 }],
                [1.39, { typedCount: 10, showNewRow: false }],
                [1.4, { typedCount: 0, showNewRow: true, newRowToggle: false }],
                [1.9, { newRowToggle: true, showAlways: false }],
                [2.2, { showAlways: true, rowHighlight: false }],
                [2.4, { rowHighlight: true }],
                [2.9, { rowHighlight: false, contentOpacity: 1 }],
                [5.0, { contentOpacity: 0, showNewRow: true }],
                // The run ends at 5.1 s: the card is put back, and the next run starts at 5.2 s.
                [5.1, { showNewRow: false, newRowToggle: false, showAlways: false, typedCount: 0 }],
                [5.69, { typedCount: 0 }],
                [5.7, { typedCount: 1 }],
                [6.6, { showNewRow: true }],
            ]
            for (const [time, state] of script) {
                at(time)
                for (const key in state)
                    compare(demo[key], state[key], key + " at " + time + " s")
            }
        }

        function test_addressFieldAndCount() {
            const demo = make()
            const count = findChild(demo, "count")
            at(0.2)
            verify(shown(demo, "placeholder"))
            verify(!cursorShown(demo))
            compare(count.text, "2")
            at(0.5)
            compare(findChild(demo, "typed").text, "r")
            verify(cursorShown(demo))
            verify(!shown(demo, "placeholder"))
            at(1.04)
            compare(findChild(demo, "typed").text, "reddit.com")
            verify(!cursorShown(demo)) // the whole domain is there
            at(1.4)
            verify(shown(demo, "placeholder"))
            verify(!shown(demo, "typed"))
            compare(count.text, "3")
            // The new row has sprung into place, switched on and lit up.
            at(2.8)
            const newRow = findChild(demo, "newRowBody")
            compare(newRow.y, 0)
            compare(newRow.opacity, 1)
            compare(findChild(demo, "highlight").color.a.toFixed(2), "0.06")
            at(3.5)
            compare(findChild(demo, "highlight").color.a, 0)
        }

        // With a host that ends the play, the card stops after one run and keeps its last state.
        function test_endsOnceWhenItDoesNotRepeat() {
            const demo = make({ repeats: false })
            finishedSpy.target = demo
            finishedSpy.clear()
            at(5.09)
            compare(finishedSpy.count, 0)
            at(5.1)
            compare(finishedSpy.count, 1)
            at(20)
            compare(finishedSpy.count, 1)
            compare(testClock.pendingSteps, 0)
            verify(demo.showNewRow && demo.newRowToggle && demo.showAlways)
            compare(demo.contentOpacity, 0)
        }

        // An empty domain types nothing: the placeholder stays and the row comes at 0.8 s, still
        // showing the fifth sample domain.
        function test_emptyDomain() {
            const demo = make({ domain: "", repeats: false })
            finishedSpy.target = demo
            finishedSpy.clear()
            at(0.79)
            verify(!demo.showNewRow)
            verify(shown(demo, "placeholder"))
            at(0.8)
            verify(demo.showNewRow)
            verify(shown(demo, "placeholder"))
            verify(!cursorShown(demo))
            const chip = findChild(findChild(demo, "newRow"), "domainChip")
            compare(chip.domain, "reddit.com")
            at(4.5)
            compare(finishedSpy.count, 1)
        }

        // Off screen the card keeps no steps; back on screen it plays from a clean start.
        function test_stopsOffScreenAndStartsOverWhenBack() {
            const demo = make()
            at(0.8)
            verify(cursorShown(demo))
            verify(testClock.pendingSteps > 0)
            demo.visible = false
            compare(testClock.pendingSteps, 0)
            verify(!cursorShown(demo)) // nothing blinks off screen
            at(30)
            verify(!demo.showNewRow) // nothing ran while hidden
            demo.visible = true
            start = testClock.now
            compare(demo.typedCount, 0)
            at(0.5)
            compare(demo.typedCount, 1)
            at(1.4)
            verify(demo.showNewRow)
        }
    }
}
