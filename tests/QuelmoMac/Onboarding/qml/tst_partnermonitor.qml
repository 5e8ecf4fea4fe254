import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Onboarding

// The partner card's story on a manual clock that also moves the animations.
Item {
    id: root
    width: 300
    height: 240

    ManualDemoClock { id: testClock; drivesAnimations: true }
    Component { id: card; PartnerMonitorDemo { width: 280; height: 220; clock: testClock } }

    TestCase {
        name: "PartnerMonitorDemo"
        when: windowShown

        property real start: 0

        function make() {
            const demo = createTemporaryObject(card, root)
            start = testClock.now
            return demo
        }
        function at(seconds) {
            testClock.advanceTo(start + Math.round(seconds * 1000))
        }
        function sameColor(a, b) {
            return Math.abs(a.r - b.r) < 0.01 && Math.abs(a.g - b.g) < 0.01 && Math.abs(a.b - b.b) < 0.01
        }
        function entries(demo) {
            const names = []
            for (const name of ["entry-disable", "entry-enable"]) {
                const entry = findChild(demo, name)
                if (entry.parent.parent.visible)
                    names.push(name)
            }
            return names.join(",")
        }

        function test_theStoryAndItsLoop() {
            const demo = make()
            // [seconds, state, status colour role, entries shown], in time order.
            const script = [
                [0, { contentOpacity: 0, statusText: "Protected" }, "accent", ""],
                [0.3, { contentOpacity: 1 }, "accent", ""],
                [1.99, { statusText: "Protected" }, "accent", ""],
                [2.0, { statusText: "Unprotected", shimmerPhase: 0 }, null, ""],
                [2.29, { showDisableAlert: false }, "danger", ""],
                [2.3, { showDisableAlert: true, disableAlertOffset: 20 }, null, "entry-disable"],
                [3.0, { disableAlertOffset: 0 }, "danger", "entry-disable"],
                [4.0, { statusText: "Protected", showEnableAlert: false }, null, "entry-disable"],
                [4.3, { showEnableAlert: true, enableAlertOffset: 20 }, "accent", "entry-disable,entry-enable"],
                [5.0, { enableAlertOffset: 0 }, null, "entry-disable,entry-enable"],
                [6.5, { contentOpacity: 1 }, null, "entry-disable,entry-enable"],
                [6.9, { contentOpacity: 0 }, null, "entry-disable,entry-enable"],
                [7.19, { contentOpacity: 0, showDisableAlert: true }, null, "entry-disable,entry-enable"],
                // The next story starts put back: the two new entries are gone.
                [7.2, { statusText: "Protected", showDisableAlert: false, showEnableAlert: false, disableAlertOffset: 20 }, "accent", ""],
                [7.5, { contentOpacity: 1 }, null, ""],
                [9.2, { statusText: "Unprotected" }, null, ""],
            ]
            for (const [time, state, role, shownEntries] of script) {
                at(time)
                for (const key in state)
                    compare(demo[key], state[key], key + " at " + time + " s")
                if (role)
                    verify(sameColor(demo.statusColor, Theme[role]) && sameColor(demo.dotColor, Theme[role]), role + " at " + time + " s")
                compare(entries(demo), shownEntries, "entries at " + time + " s")
            }
        }

        // The band sweeps while protected and stands still from 2.0 s until 4.2 s.
        function test_shimmerStandsStillWhileUnprotected() {
            const demo = make()
            at(0.3)
            compare(demo.shimmerPhase, 0)
            at(1.3)
            compare(demo.shimmerPhase.toFixed(2), "0.75")
            for (const time of [2.0, 3.0, 4.19]) {
                at(time)
                compare(demo.shimmerPhase, 0, "at " + time + " s")
            }
            at(5.2)
            compare(demo.shimmerPhase.toFixed(2), "0.75")
            at(7.1)
            compare(demo.shimmerPhase, 0)
        }

        // A double beat of the dot at 0.5 s and again at 4.8 s; at rest otherwise.
        function test_dotBeats() {
            const demo = make()
            const beats = [[0.49, "rest"], [0.75, "up"], [1.25, "rest"], [1.55, "up"], [2.0, "rest"],
                           [4.79, "rest"], [5.05, "up"], [5.55, "rest"], [5.85, "up"], [6.3, "rest"]]
            for (const [time, expected] of beats) {
                at(time)
                if (expected === "rest")
                    compare(demo.dotScale.toFixed(2), "1.00", "at " + time + " s")
                else
                    verify(demo.dotScale > 1.3, "dot at " + time + " s: " + demo.dotScale)
            }
        }

        function test_newEntryPushesTheOthersDown() {
            const demo = make()
            const list = findChild(demo, "activity")
            at(2.29)
            const height = list.height
            at(2.5)
            tryVerify(() => list.height > height) // once the layout has run
        }

        function test_stopsOffScreen() {
            const demo = make()
            at(2.5)
            demo.visible = false
            compare(testClock.pendingSteps, 0)
            at(30)
            compare(demo.statusText, "Unprotected")
            demo.visible = true
            start = testClock.now
            compare(demo.statusText, "Protected")
            compare(demo.showDisableAlert, false)
        }
    }
}
