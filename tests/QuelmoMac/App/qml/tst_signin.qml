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
            auth.statePadding = ""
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
            tryVerify(() => child("manualSignIn").visible)
            const address = child("addressText")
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

        // Keys: the first provider has the keyboard when the screen is shown; Escape cancels the
        // wait, else goes back; Tab walks the buttons, Return presses one. The block shown next has
        // the keyboard: Cancel while waiting, then the provider that started the wait.
        function test_keyboard() {
            const screen = createTemporaryObject(freshView, top, { showBackButton: true })
            const child = name => findChild(screen, name)
            const backs = { count: 0 }
            screen.back.connect(() => backs.count++)
            screen.forceActiveFocus()
            verify(child("appleButton").activeFocus)
            keyClick(Qt.Key_Backtab)
            verify(child("backButton").activeFocus)
            keyClick(Qt.Key_Tab)
            verify(child("appleButton").activeFocus)
            keyClick(Qt.Key_Tab)
            verify(child("googleButton").activeFocus)
            keyClick(Qt.Key_Return)
            compare(auth.providers.length, 1)
            verify(child("waitingBlock").visible)
            verify(child("cancelButton").activeFocus)
            verify(child("cancelButton").visualFocus)
            keyClick(Qt.Key_Escape)
            verify(!child("waitingBlock").visible)
            verify(child("googleButton").activeFocus)
            compare(backs.count, 0)
            // Space, Space: a wait and its end, without a Tab between.
            keyClick(Qt.Key_Space)
            verify(child("waitingBlock").visible)
            keyClick(Qt.Key_Space)
            verify(!child("waitingBlock").visible)
            compare(auth.providers.length, 2)
            screen.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(backs.count, 1)
        }

        // Without a browser, a second attempt keeps the first one's layout: the address's box
        // stays small (the address scrolls inside it) and Copy, the waiting line and Cancel stay
        // under it, inside the screen and clickable.
        function test_secondAttemptWithoutABrowser() {
            auth.browserOpens = false
            auth.statePadding = "Xq3v9bUa0kR2mJtW7yLcHn4pZsE1dGfA6oViTuYeBw8".repeat(3)
            const boxes = []
            for (const round of [1, 2]) {
                mouseClick(child("googleButton"))
                tryVerify(() => child("manualSignIn").visible && child("addressText").text.endsWith(auth.statePadding))
                const box = child("addressBox")
                const text = child("addressText")
                for (let p = text; p; p = p.parent)
                    waitForItemPolished(p)
                verify(box.height < text.contentHeight + 16)
                boxes.push(box.height)
                let above = box.mapToItem(view, 0, box.height).y
                for (const name of ["copyAddressButton", "waitingText", "cancelButton"]) {
                    const item = child(name)
                    verify(item.visible, name)
                    const area = item.mapToItem(view, 0, 0, item.width, item.height)
                    verify(area.y >= above, name + " under what comes before it")
                    verify(area.y + area.height <= view.height, name + " inside the screen")
                    above = area.y + area.height
                }
                if (round === 1) {
                    mouseClick(child("cancelButton"))
                    verify(child("buttonBlock").visible)
                }
            }
            compare(boxes[1], boxes[0])
            // The address scrolls inside its box.
            const scroller = child("addressScroller")
            verify(scroller.contentHeight > scroller.height)
            mouseClick(child("cancelButton"))
            verify(!child("waitingBlock").visible)
            verify(child("buttonBlock").visible)
        }
    }

    Component {
        id: freshView
        MacSignInView {
            anchors.fill: parent
            authService: auth
            wordmark: "quelmo.example"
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
