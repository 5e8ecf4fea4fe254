import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Onboarding
import QuelmoTest.Accessibility

// Paging, the consent rule and the keyboard of the first-run explainer, on a manual clock that
// moves the transitions and the demonstrations.
Item {
    id: root
    width: 800
    height: 560

    ManualDemoClock { id: testClock; drivesAnimations: true }
    Component { id: explainer; MacExplainerView { anchors.fill: parent; clock: testClock } }
    SignalSpy { id: continued; signalName: "continueRequested" }

    TestCase {
        name: "MacExplainerView"
        when: windowShown

        function make(properties) {
            const view = createTemporaryObject(explainer, root, properties || {})
            continued.target = view
            continued.clear()
            return view
        }
        function settle() {
            testClock.advance(1000)
        }
        // The page on screen once the transition and the entrance have run.
        function page(view, index) {
            settle()
            compare(view.currentPage.objectName, "page-" + index)
            compare(view.currentPage.x, 0)
            return view.currentPage
        }
        function shownChild(item, name) {
            const found = findChild(item, name)
            return found !== null && found.visible ? found : null
        }
        function forward(view, index) {
            const button = shownChild(page(view, index), "setupPrimaryAction")
            mouseClick(button)
        }
        function consentPage(view) {
            forward(view, 0)
            forward(view, 1)
            forward(view, 2)
            return page(view, 3)
        }

        function test_pages_data() {
            return [
                { tag: "blocking", step: 0, headline: "Content Blocking", subtitle: "Harmful sites and content are automatically blocked before they can load on your device.", back: false },
                { tag: "always on", step: 1, headline: "Always On", subtitle: "Protection runs 24/7 in the background. If it's ever turned off, your partner knows right away.", back: true },
                { tag: "accountability", step: 2, headline: "Accountability", subtitle: "Share your protection status with someone you trust to keep you on track.", back: true },
            ]
        }
        function test_pages(data) {
            const view = make({ step: data.step })
            const shown = page(view, data.step)
            compare(findChild(shown, "headline").text, data.headline)
            compare(findChild(shown, "subtitle").text, data.subtitle)
            compare(shownChild(shown, "backButton") !== null, data.back)
            const card = findChild(shown, "demoCard")
            compare(card.width, 280)
            compare(card.height, 220)
            verify(findChild(shown, "demo").item !== null)
            // A screen reader reads the headline and the words under it; the demonstration, a
            // picture that plays itself, is left out of the tree however far it has played.
            testClock.advance(6000)
            const tree = AccessibleTree.showing(root.Window.window)
            for (const words of [data.headline, data.subtitle])
                verify(tree.some(node => node.name === words), "not read: " + words)
            const inCard = tree.filter(node => {
                for (let item = node.object; item; item = item.parent) {
                    if (item === card)
                        return true
                }
                return false
            })
            compare(inCard.map(node => node.role + " " + node.name), [])
            if (data.back) {
                const back = shownChild(shown, "backButton")
                compare(back.x, 20)
                compare(back.y, 20)
            }
        }

        function test_consentGatesContinue() {
            const view = make()
            const consent = consentPage(view)
            verify(shownChild(consent, "backButton") !== null)
            const button = findChild(consent, "setupPrimaryAction")
            const box = findChild(consent, "consentBox")
            verify(!button.enabled)
            compare(button.opacity, 0.4)
            verify(AccessibleTree.node(button).disabled, "Continue is not said to wait for the box")
            mouseClick(button)
            compare(continued.count, 0)

            mouseClick(box)
            verify(consent.hasConsented)
            verify(button.enabled)
            verify(!AccessibleTree.node(button).disabled)
            // Fades up over 0.2 s.
            testClock.advance(100)
            verify(button.opacity > 0.4 && button.opacity < 1)
            testClock.advance(100)
            compare(button.opacity, 1)
            mouseClick(box) // unticked again
            verify(!button.enabled)
            testClock.advance(200)
            compare(button.opacity, 0.4)

            // The accent words are part of the box, not links.
            mouseClick(box, box.width - 10, box.height / 2) // on " Terms"
            verify(consent.hasConsented)
            mouseClick(button)
            compare(continued.count, 1)
            // Once only, however often it is pressed.
            mouseClick(button)
            keyClick(Qt.Key_Return)
            compare(continued.count, 1)
        }

        function test_backFromConsentUnticksTheBox() {
            const view = make()
            let consent = consentPage(view)
            mouseClick(findChild(consent, "consentBox"))
            verify(consent.hasConsented)
            mouseClick(shownChild(consent, "backButton"))
            page(view, 2)
            forward(view, 2)
            consent = page(view, 3)
            verify(!consent.hasConsented)
            verify(!findChild(consent, "setupPrimaryAction").enabled)
            mouseClick(shownChild(consent, "backButton"))
            mouseClick(shownChild(page(view, 2), "backButton"))
            mouseClick(shownChild(page(view, 1), "backButton"))
            page(view, 0)
            compare(continued.count, 0)
        }

        function test_keyboard() {
            const view = make()
            verify(view.activeFocus)
            page(view, 0)
            keyClick(Qt.Key_Left) // no way back from the first page
            compare(view.step, 0)
            keyClick(Qt.Key_Right)
            page(view, 1)
            keyClick(Qt.Key_Return)
            page(view, 2)
            keyClick(Qt.Key_Left)
            page(view, 1)
            keyClick(Qt.Key_Enter)
            page(view, 2)
            keyClick(Qt.Key_Right)
            const consent = page(view, 3)
            // The box has the keyboard; Right does not go on before it is ticked.
            const box = findChild(consent, "consentBox")
            verify(box.activeFocus)
            keyClick(Qt.Key_Right)
            compare(view.step, 3)
            compare(continued.count, 0)
            // Return means Continue here as on the pages before, so it waits for the box too.
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            verify(!consent.hasConsented)
            compare(view.step, 3)
            compare(continued.count, 0)
            // "Continue" waits for the box, so Tab comes round to the back chevron, then the box
            // (the whole sentence, both accent words with it); Space ticks and unticks it; Tab
            // goes on to "Continue".
            keyClick(Qt.Key_Tab)
            const back = shownChild(consent, "backButton")
            verify(back.activeFocus)
            verify(findChild(back, "focusRing").visible)
            keyClick(Qt.Key_Tab)
            verify(box.Accessible.name.indexOf("Privacy Policy") > 0 && box.Accessible.name.indexOf("Terms") > 0)
            verify(box.activeFocus)
            verify(findChild(box, "focusRing").visible)
            keyClick(Qt.Key_Space)
            verify(consent.hasConsented)
            keyClick(Qt.Key_Space)
            verify(!consent.hasConsented)
            keyClick(Qt.Key_Space)
            verify(consent.hasConsented)
            compare(continued.count, 0)
            keyClick(Qt.Key_Tab)
            verify(findChild(consent, "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Backtab)
            // Ticked, Return on the box goes on and leaves the box ticked.
            verify(box.activeFocus)
            keyClick(Qt.Key_Return)
            verify(consent.hasConsented)
            compare(continued.count, 1)
        }

        // Return from the button that has the focus on the consent page: on Continue it goes on.
        function test_returnOnContinueGoesOn() {
            const view = make()
            const consent = consentPage(view)
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Tab)
            verify(findChild(consent, "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Return)
            compare(continued.count, 1)
        }

        // Each page shown has its main control focused: Space, Space walks the pages, then ticks
        // the box; a page that a key brought shows the focus ring on it.
        function test_spaceWalksThePages() {
            const view = make()
            const first = page(view, 0)
            verify(findChild(first, "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Space)
            const second = page(view, 1)
            const secondContinue = findChild(second, "setupPrimaryAction")
            verify(secondContinue.activeFocus)
            verify(findChild(secondContinue, "focusRing").visible)
            // Tab round to Continue again (past the chevron).
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            verify(secondContinue.activeFocus)
            verify(findChild(secondContinue, "focusRing").visible)
            keyClick(Qt.Key_Space)
            const third = page(view, 2)
            const thirdContinue = findChild(third, "setupPrimaryAction")
            verify(thirdContinue.activeFocus)
            verify(findChild(thirdContinue, "focusRing").visible)
            keyClick(Qt.Key_Space)
            const consent = page(view, 3)
            const box = findChild(consent, "consentBox")
            verify(box.activeFocus)
            verify(findChild(box, "focusRing").visible)
            keyClick(Qt.Key_Space)
            verify(consent.hasConsented)
            keyClick(Qt.Key_Tab)
            verify(findChild(consent, "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Space)
            compare(continued.count, 1)
        }

        // The first page's Continue has the keyboard without a ring until the keyboard is used:
        // Tab, with no other control to go to, shows the ring on it. A page that a click brought
        // shows none; one that a key brought (Left) shows it.
        function test_theRingFollowsTheKeyboard() {
            mouseClick(root, 1, 1) // the last input was the pointer's, as when the window opens
            const view = make()
            const first = page(view, 0)
            const continueButton = findChild(first, "setupPrimaryAction")
            verify(continueButton.activeFocus)
            verify(!findChild(continueButton, "focusRing").visible)
            keyClick(Qt.Key_Tab)
            verify(continueButton.activeFocus)
            verify(findChild(continueButton, "focusRing").visible)
            keyClick(Qt.Key_Backtab)
            verify(continueButton.activeFocus)
            verify(findChild(continueButton, "focusRing").visible)
            mouseClick(continueButton)
            const secondContinue = findChild(page(view, 1), "setupPrimaryAction")
            verify(secondContinue.activeFocus)
            verify(!findChild(secondContinue, "focusRing").visible)
            keyClick(Qt.Key_Left)
            const again = findChild(page(view, 0), "setupPrimaryAction")
            verify(again.activeFocus)
            verify(findChild(again, "focusRing").visible)
        }

        // The chevron takes Tab on every page that shows it, and Return or Space on it goes back;
        // the first page's hidden one is passed over.
        function test_tabReachesTheBackChevron() {
            const view = make({ step: 1 })
            const first = page(view, 1)
            keyClick(Qt.Key_Tab)
            const back = shownChild(first, "backButton")
            verify(back.activeFocus)
            verify(findChild(back, "focusRing").visible)
            keyClick(Qt.Key_Tab)
            verify(findChild(first, "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Tab)
            verify(back.activeFocus)
            keyClick(Qt.Key_Return)
            const start = page(view, 0)
            view.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(findChild(start, "setupPrimaryAction").activeFocus)
        }

        function test_dots_data() {
            return [{ tag: "first", step: 0 }, { tag: "consent", step: 3 }, { tag: "out of range", step: 7 }]
        }
        function test_dots(data) {
            const view = make({ step: data.step })
            settle()
            const dots = Array.prototype.filter.call(findChild(view, "pageDots").children, child => child.width === 6)
            compare(dots.length, 4)
            for (let i = 0; i < 4; ++i)
                verify(Qt.colorEqual(dots[i].color, i === data.step ? Theme.accent : Theme.alpha(Theme.textPrimary, 0.15)), "dot " + i)
            if (data.step === 7) {
                // Nothing but the background and the dots.
                compare(view.currentPage.objectName, "page-none")
                compare(view.currentPage.children.length, 0)
            }
        }

        // Each time a page is shown its headline, subtitle and button rise into place again.
        function test_stagedEntranceReplays() {
            const view = make()
            let shown = page(view, 0)
            compare(shown.buttonOffset, 0)
            for (const [back, index] of [[false, 1], [true, 0]]) {
                if (back)
                    mouseClick(shownChild(shown, "backButton"))
                else
                    forward(view, index - 1)
                shown = view.currentPage
                compare(shown.objectName, "page-" + index)
                // [ms after the click, headline, subtitle, button]: each waits for its delay,
                // then rises 12 and fades in over 0.4 s.
                const steps = [[0, 0, 0, 0], [150, 0, 0, 0], [250, 0.4, 0, 0], [400, 0.9, 0.6, 0],
                               [550, 1, 0.9, 0.6], [800, 1, 1, 1]]
                let elapsed = 0
                for (const [ms, headline, subtitle, button] of steps) {
                    testClock.advance(ms - elapsed)
                    elapsed = ms
                    compare(Math.round(shown.headlineOpacity * 10) / 10, headline, "headline at " + ms)
                    compare(Math.round(shown.subtitleOpacity * 10) / 10, subtitle, "subtitle at " + ms)
                    compare(Math.round(shown.buttonOpacity * 10) / 10, button, "button at " + ms)
                    compare(shown.buttonOffset, 12 * (1 - shown.buttonOpacity))
                }
            }
        }

        // A demonstration never moves the explainer on, and one whose page is gone does no work.
        function test_demonstrationsStayOnTheirPage() {
            const view = make()
            page(view, 0)
            testClock.advance(30000)
            compare(view.step, 0)
            verify(testClock.pendingSteps > 0)
            forward(view, 0)
            forward(view, 1)
            forward(view, 2)
            page(view, 3)
            testClock.advance(100)
            compare(testClock.pendingSteps, 0) // the consent page has no demonstration
        }
    }
}
