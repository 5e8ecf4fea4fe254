import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Partners

// The accept-invite sheet: the input rule, the counter and button, and what an add's outcome does.
Item {
    id: testRoot
    width: 400
    height: 480

    FakePartnersViewModel { id: fakeModel }

    Loader {
        id: loader
        active: false
        sourceComponent: MacAcceptInviteView { viewModel: fakeModel; width: 400 }
    }
    readonly property var sheet: loader.item
    SignalSpy { id: closeSpy; target: loader.item; signalName: "closeRequested" }

    TestCase {
        name: "MacAcceptInviteView"
        when: windowShown

        function child(name) { return findChild(testRoot.sheet, name) }

        // Every presentation builds the sheet anew.
        function init() {
            fakeModel.inviteError = ""
            fakeModel.submitted = []
            loader.active = false
            loader.active = true
            closeSpy.clear()
        }

        function type(text) {
            const field = child("codeField")
            field.forceActiveFocus()
            keyClick(Qt.Key_A, Qt.ControlModifier)
            for (const c of text)
                keyClick(c)
        }

        function test_typedCodeIsUpperCasedAndCounted() {
            type("ab2cd3")
            compare(testRoot.sheet.inviteCode, "AB2CD3")
            compare(child("codeField").text, "AB2CD3")
            compare(child("counter").text, "6/6")
            compare(child("counter").color, Theme.accent)
            verify(child("acceptButton").enabled)
            // A seventh character is not kept.
            keyClick("x")
            compare(testRoot.sheet.inviteCode, "AB2CD3")
        }

        function test_pastedTextKeepsItsFirstSixCharacters_data() {
            return [
                { tag: "long", pasted: "abcdefgh", kept: "ABCDEF" },
                { tag: "leading blank", pasted: " abc234", kept: " ABC23" },
                { tag: "upper case that grows", pasted: "ßabcde", kept: "SSABCD" },
            ]
        }
        function test_pastedTextKeepsItsFirstSixCharacters(data) {
            testRoot.sheet.inviteCode = data.pasted
            compare(testRoot.sheet.inviteCode, data.kept)
        }

        function test_shortOrEmptyCodes() {
            verify(!child("counter").visible)
            verify(!child("clearButton").visible)
            verify(!child("acceptButton").enabled)
            for (let n = 1; n <= 5; ++n) {
                testRoot.sheet.inviteCode = "ABCDEF".slice(0, n)
                compare(child("counter").text, n + "/6")
                compare(child("counter").color, Theme.textTertiary)
                verify(!child("acceptButton").enabled)
            }
            mouseClick(child("clearButton"))
            compare(testRoot.sheet.inviteCode, "")
            verify(!child("counter").visible)
            verify(!child("clearButton").visible)
        }

        function test_aSuccessfulAddClosesTheSheet() {
            testRoot.sheet.inviteCode = "ABC234"
            mouseClick(child("acceptButton"))
            compare(fakeModel.submitted, ["ABC234"])
            verify(testRoot.sheet.isSubmitting)
            const button = child("acceptButton")
            verify(!button.enabled)
            verify(button.isBusy)
            verify(findChild(button, "busySpinner").visible)
            fakeModel.addPartnerFinished(1, true)
            compare(closeSpy.count, 1)
            verify(!testRoot.sheet.isSubmitting)
        }

        function test_aFailedAddKeepsTheSheetWithTheMessage() {
            testRoot.sheet.inviteCode = "ABC234"
            mouseClick(child("acceptButton"))
            fakeModel.inviteError = "Invalid code."
            fakeModel.addPartnerFinished(1, false)
            compare(closeSpy.count, 0)
            compare(testRoot.sheet.inviteCode, "ABC234")
            verify(child("acceptButton").enabled)
            // Shown once Accept has the keyboard back, a moment after the words come.
            tryVerify(() => child("sheetError").visible)
            compare(child("sheetError").text, "Invalid code.")
            compare(child("sheetError").color, Theme.danger)
        }

        function test_cancelClosesAtOnceAlsoWhileAdding() {
            testRoot.sheet.inviteCode = "ABC234"
            mouseClick(child("acceptButton"))
            mouseClick(child("cancelButton"))
            compare(closeSpy.count, 1)
        }

        // The add's message is the sheet's alone, and goes as soon as the code changes; the
        // list page's load error never shows here.
        function test_theMessageIsTheAddsAndGoesWithAnEdit() {
            fakeModel.errorMessage = "The partnerships couldn't be loaded."
            verify(!child("sheetError").visible)
            type("ABC234")
            fakeModel.inviteError = "You can't add yourself."
            tryVerify(() => child("sheetError").visible)
            keyClick(Qt.Key_Backspace)
            compare(fakeModel.inviteError, "")
            verify(!child("sheetError").visible)
            fakeModel.errorMessage = ""
        }

        function test_resultsOfAnotherSheetAreIgnored() {
            testRoot.sheet.inviteCode = "ABC234"
            fakeModel.addPartnerFinished(7, true)
            compare(closeSpy.count, 0)
        }

        // Cancelled while its add runs, then presented again and submitted again: the first
        // add's outcome, whichever it is, neither closes nor ends the second.
        function test_aStaleResultNeitherClosesNorFailsTheNextSubmission_data() {
            return [
                { tag: "the first add succeeds late", firstAdded: true },
                { tag: "the first add fails late", firstAdded: false },
            ]
        }
        function test_aStaleResultNeitherClosesNorFailsTheNextSubmission(data) {
            testRoot.sheet.inviteCode = "ABC234"
            mouseClick(child("acceptButton"))
            mouseClick(child("cancelButton"))
            compare(closeSpy.count, 1)
            loader.active = false
            loader.active = true
            closeSpy.clear()
            testRoot.sheet.inviteCode = "XYZ789"
            mouseClick(child("acceptButton"))
            compare(fakeModel.submitted, ["ABC234", "XYZ789"])
            fakeModel.addPartnerFinished(1, data.firstAdded)
            compare(closeSpy.count, 0)
            verify(testRoot.sheet.isSubmitting)
            verify(!child("acceptButton").enabled)
            // Its own outcome ends it.
            fakeModel.addPartnerFinished(2, true)
            compare(closeSpy.count, 1)
            verify(!testRoot.sheet.isSubmitting)
        }
        // Return in the field sends a whole code, as the button does; a short one stays.
        function test_returnInTheFieldSubmitsAWholeCode() {
            type("ab2")
            keyClick(Qt.Key_Return)
            compare(fakeModel.submitted, [])
            type("ab2cd3")
            keyClick(Qt.Key_Return)
            compare(fakeModel.submitted, ["AB2CD3"])
            verify(testRoot.sheet.isSubmitting)
        }

        // The button is switched off while its add runs; after a wrong code it has the keyboard
        // again, with its ring.
        function test_aWrongCodeLeavesTheButtonItsRing() {
            type("ABC234")
            const button = child("acceptButton")
            for (let i = 0; i < 5 && !button.activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            verify(button.activeFocus)
            keyClick(Qt.Key_Space)
            compare(fakeModel.submitted, ["ABC234"])
            fakeModel.inviteError = "Invalid code."
            fakeModel.addPartnerFinished(1, false)
            verify(button.activeFocus, "focused: " + testRoot.Window.activeFocusItem)
            verify(findChild(button, "focusRing").visible, "no ring")
        }
    }
}
