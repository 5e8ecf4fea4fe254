import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Onboarding

// The dashboard card's cycle on a manual clock that also moves the animations.
Item {
    id: root
    width: 300
    height: 240

    ManualDemoClock { id: testClock; drivesAnimations: true }
    Component { id: card; ProtectionToggleDemo { width: 280; height: 220; clock: testClock } }

    TestCase {
        name: "ProtectionToggleDemo"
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
        function filled(demo) {
            return demo.dotFills.map(f => f ? 1 : 0).join("")
        }
        function sameColor(a, b) {
            return Math.abs(a.r - b.r) < 0.01 && Math.abs(a.g - b.g) < 0.01 && Math.abs(a.b - b.b) < 0.01
        }

        function cleanup() {
            Theme.dark = false
        }

        function test_aCycleAndTheNextOne() {
            const demo = make()
            const label = findChild(demo, "switchLabel")
            // [seconds, state, status colour role], in time order.
            const script = [
                [0.3, { contentOpacity: 1, toggleOn: false, statusText: "Unprotected", streakText: "" }, "danger"],
                [0.99, { toggleOn: false }, "danger"],
                // The small label follows the switch at once; the large word waits.
                [1.0, { toggleOn: true, statusText: "Unprotected" }, "danger"],
                [1.3, { statusText: "Connecting…" }, null],
                [1.5, {}, "textTertiary"],
                [2.0, { statusText: "Protected", glowOpacity: 0 }, null],
                [2.3, { streakText: "" }, "accent"],
                [2.5, { streakText: "0MIN" }, "accent"],
                [2.75, { streakOpacity: 1, glowOpacity: 0.3 }, null],
                [3.19, { streakText: "0MIN", todayPulsing: false }, null],
                [3.2, { streakText: "1MIN" }, null],
                [3.5, { todayPulsing: true }, null],
                [3.7, { streakText: "2MIN" }, null],
                [5.49, { contentOpacity: 1 }, null],
                [6.0, { contentOpacity: 0, todayPulsing: true }, null],
                [6.2, { todayPulsing: false, shimmerPhase: 0, glowOpacity: 0, streakText: "2MIN", toggleOn: true }, null],
                // The next cycle starts put back, while the card is still transparent.
                [6.3, { toggleOn: false, statusText: "Unprotected", streakText: "", streakOpacity: 0, todayPulsing: false }, "danger"],
                [7.3, { toggleOn: true }, null],
            ]
            for (const [time, state, role] of script) {
                at(time)
                for (const key in state)
                    compare(demo[key], state[key], key + " at " + time + " s")
                if (role)
                    verify(sameColor(demo.statusColor, Theme[role]) && sameColor(demo.dotColor, Theme[role]), role + " at " + time + " s")
                compare(label.text, demo.toggleOn ? "Protected" : "Unprotected")
            }
        }

        // The small label follows the switch at once and the large word catches up: the two
        // say opposite things only from the switch's 1.0 s until "Connecting…" at 1.3 s, with
        // the red dot fading to grey over the next 0.2 s, the way the card's story is written.
        // Elsewhere in the loop they never do, and a "Protected" label is never red after 1.5 s.
        function test_wordsAgreeWithTheLargeWord() {
            const demo = make()
            const label = findChild(demo, "switchLabel")
            const cycle = 6.3
            for (let ms = 0; ms < 2 * cycle * 1000; ms += 50) {
                at(ms / 1000)
                const t = (ms / 1000) % cycle
                const against = (label.text === "Protected" && demo.statusText === "Unprotected")
                                || (label.text === "Unprotected" && demo.statusText !== "Unprotected")
                const between = t >= 1.0 - 1e-6 && t < 1.3 - 1e-6
                compare(against, between, "at " + (ms / 1000) + " s: \"" + label.text + "\" under \"" + demo.statusText + "\"")
                if (label.text === "Protected" && t >= 1.5 - 1e-6)
                    verify(!sameColor(demo.dotColor, Theme.danger), "a red dot at " + (ms / 1000) + " s")
            }
        }

        function test_weekFillsUpToToday() {
            const demo = make()
            const expected = [[2.69, "0000000"], [2.7, "1000000"], [2.8, "1100000"], [2.9, "1110000"],
                              [3.0, "1111000"], [3.1, "1111100"], [6.2, "1111100"], [6.3, "0000000"],
                              [9.4, "1111100"]]
            for (const [time, fills] of expected) {
                at(time)
                compare(filled(demo), fills, "at " + time + " s")
            }
            // Only today pulses, between full and 0.6, from 3.5 s until the cycle ends.
            const pulse = [[6.3 + 3.5, "1.00"], [6.3 + 4.5, "0.60"], [6.3 + 5.5, "1.00"], [6.3 + 6.0, "0.80"]]
            for (const [time, opacity] of pulse) {
                at(time)
                compare(findChild(demo, "dayDot4").opacity.toFixed(2), opacity, "at " + time + " s")
                compare(findChild(demo, "dayDot3").opacity, 1)
            }
        }

        function test_shimmerSweepsOnceProtected() {
            const demo = make()
            at(2.29)
            compare(demo.shimmerPhase, 0)
            at(3.3) // halfway through the first 2 s sweep
            compare(demo.shimmerPhase.toFixed(2), "0.75")
            at(4.3) // the sweep starts again from the left
            verify(demo.shimmerPhase < 0.01)
            at(6.2)
            compare(demo.shimmerPhase, 0)
            at(7.0)
            compare(demo.shimmerPhase, 0)
        }

        function test_streakRowTakesNoSpaceUntilItCounts() {
            const demo = make()
            const streak = findChild(demo, "streak")
            const week = findChild(demo, "week")
            at(1)
            verify(!streak.visible)
            const weekY = week.mapToItem(demo, 0, 0).y
            at(2.5)
            verify(streak.visible)
            tryVerify(() => week.mapToItem(demo, 0, 0).y > weekY) // once the layout has run
        }

        function test_appearanceRecoloursAtOnce() {
            const demo = make()
            at(1.4) // between two status colours
            Theme.dark = true
            at(1.5)
            verify(sameColor(demo.statusColor, Theme.textTertiary))
            at(2.45)
            verify(sameColor(demo.statusColor, Theme.accent))
            Theme.dark = false
            verify(sameColor(demo.statusColor, Theme.accent))
        }

        function test_stopsOffScreen() {
            const demo = make()
            at(3.6)
            verify(demo.todayPulsing)
            demo.visible = false
            compare(testClock.pendingSteps, 0)
            verify(!demo.todayPulsing) // no animation goes on off screen
            at(20)
            compare(demo.streakText, "1MIN")
            compare(findChild(demo, "dayDot4").opacity, 1)
            demo.visible = true
            start = testClock.now
            compare(demo.streakText, "")
            compare(demo.toggleOn, false)
            at(1)
            compare(demo.toggleOn, true)
        }
    }
}
