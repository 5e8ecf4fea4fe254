import QtQuick
import QtTest
import Quelmo.App

Item {
    id: top
    width: 800
    height: 560

    FakeAuth { id: auth }
    // Where the copied address is pasted back from the clipboard.
    TextEdit { id: pasteTarget; visible: false }

    MacSignInView {
        id: view
        anchors.fill: parent
        authService: auth
        wordmark: "quelmo.example"
    }

    SignalSpy { id: backSpy; target: view; signalName: "back" }

    TestCase {
        name: "MacSignInView"
        when: windowShown

        function child(name) { return findChild(view, name) }

        function init() {
            auth.providers = []
            auth.browserOpens = true
            auth.manualSignInAddress = ""
            auth.guestError = ""
            auth.isAuthenticated = false
            view.waitingForAuth = false
            view.errorMessage = ""
            view.showBackButton = false
            backSpy.clear()
        }

        function test_browserSignInWaitsUntilCancel_data() {
            return [ { tag: "google", button: "googleButton" }, { tag: "apple", button: "appleButton" } ]
        }

        function test_browserSignInWaitsUntilCancel(data) {
            mouseClick(child(data.button))
            compare(auth.providers, [data.tag])
            verify(child("waitingBlock").visible)
            verify(!child("buttonBlock").visible)
            verify(!child("manualSignIn").visible)

            mouseClick(child("cancelButton"))
            verify(!child("waitingBlock").visible)
            verify(child("buttonBlock").visible)
            // After cancel a press opens a new page.
            mouseClick(child(data.button))
            compare(auth.providers.length, 2)
        }

        // No browser could open the page: the wait goes on, with the address to open by hand,
        // selectable and copied whole by Copy; Cancel still returns to the choices.
        function test_noBrowserShowsTheAddressToCopy() {
            auth.browserOpens = false
            mouseClick(child("googleButton"))
            verify(child("waitingBlock").visible)
            verify(child("waitingSpinner").visible)
            verify(child("manualSignIn").visible)
            const address = child("signInAddress")
            compare(address.text, "https://quelmo.example/login?provider=google&state=s1")
            verify(address.selectByMouse)
            const copy = child("copyAddressButton")
            compare(copy.text, "Copy")
            mouseClick(copy)
            compare(copy.text, "Copied")
            compare(address.selectedText, "")
            pasteTarget.text = ""
            pasteTarget.paste()
            compare(pasteTarget.text, address.text)

            mouseClick(child("cancelButton"))
            verify(!child("waitingBlock").visible)
            verify(child("buttonBlock").visible)

            // A new attempt whose browser opens shows no address.
            auth.browserOpens = true
            mouseClick(child("appleButton"))
            verify(child("waitingBlock").visible)
            verify(!child("manualSignIn").visible)
        }

        function test_guestErrorsStayUntilReplaced() {
            auth.guestError = "The network connection was lost."
            mouseClick(child("setupPrimaryAction"))
            compare(auth.guestCalls > 0, true)
            verify(child("errorText").visible)
            compare(child("errorText").text, "The network connection was lost.")

            auth.guestError = "Anonymous sign-ins are disabled"
            mouseClick(child("setupPrimaryAction"))
            compare(child("errorText").text, "Anonymous sign-ins are disabled")

            // A success leaves the message: the gate replaces the whole screen.
            auth.guestError = ""
            mouseClick(child("setupPrimaryAction"))
            verify(auth.isAuthenticated)
            compare(child("errorText").text, "Anonymous sign-ins are disabled")
        }

        function test_backButtonOnlyWhenAsked() {
            verify(!child("backButton").visible)
            view.showBackButton = true
            const back = child("backButton")
            verify(back.visible)
            compare(back.x, 20)
            compare(back.y, 20)
            mouseClick(back)
            compare(backSpy.count, 1)
        }
    
        // A callback whose session cannot be set (the backend unreachable) ends the wait with the
        // reason and brings the buttons back.
        function test_failedCallbackEndsTheWait() {
            mouseClick(child("googleButton"))
            verify(child("waitingBlock").visible)
            auth.operationFailed("handleAuthCallback", "Connection refused")
            verify(!child("waitingBlock").visible)
            verify(child("buttonBlock").visible)
            compare(child("errorText").text, "Sign-in failed: Connection refused")
        }

        // Keys: Escape cancels the wait, else goes back; Tab walks the buttons, Return presses one.
        function test_keyboard() {
            view.showBackButton = true
            view.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(child("backButton").activeFocus)
            keyClick(Qt.Key_Tab)
            verify(child("appleButton").activeFocus)
            keyClick(Qt.Key_Tab)
            verify(child("googleButton").activeFocus)
            keyClick(Qt.Key_Return)
            compare(auth.providers.length, 1)
            verify(child("waitingBlock").visible)
            keyClick(Qt.Key_Escape)
            verify(!child("waitingBlock").visible)
            compare(backSpy.count, 0)
            view.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(backSpy.count, 1)
        }
    }

    // A session the backend ended: the screen opens with the reason.
    Component {
        id: endedSession
        MacSignInView {
            anchors.fill: parent
            authService: QtObject {
                property string sessionEndedMessage: "Your session has ended. Please sign in again."
                signal operationFailed(string operation, string error)
            }
        }
    }
    TestCase {
        name: "MacSignInViewAfterAnEndedSession"
        when: windowShown
        function test_showsWhyTheSessionEnded() {
            const screen = createTemporaryObject(endedSession, top)
            const text = findChild(screen, "errorText")
            verify(text.visible)
            compare(text.text, "Your session has ended. Please sign in again.")
        }
    }
}
