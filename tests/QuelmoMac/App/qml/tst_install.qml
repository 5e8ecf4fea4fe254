import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Design
import Quelmo.Shell
import QuelmoTest.Accessibility

Item {
    id: top
    width: 600
    height: 560

    FakeActivator { id: fakeActivator }
    Component {
        id: stepComponent
        MacExtensionInstallContent { anchors.fill: parent; activator: fakeActivator }
    }

    TestCase {
        name: "MacExtensionInstallContent"
        when: windowShown

        function showStep(state) {
            fakeActivator.state = state
            fakeActivator.failureMessage = ""
            fakeActivator.failureText = ""
            fakeActivator.activations = 0
            fakeActivator.approvals = 0
            fakeActivator.isApproving = false
            fakeActivator.approvalError = ""
            return createTemporaryObject(stepComponent, top)
        }
        function status(step) { return findChild(step, "statusText") }
        function button(step) { return findChild(step, "setupPrimaryAction") }

        function test_firstShowSubmitsBySelf() {
            const step = showStep(SystemExtensionActivator.Idle)
            tryCompare(fakeActivator, "activations", 1)
            compare(status(step).text, "Installing...")
            verify(findChild(step, "spinner").visible)
            verify(!button(step).visible)
        }

        function test_returningUserSubmitsNothingMore() {
            const step = showStep(SystemExtensionActivator.Activating)
            wait(50)
            compare(fakeActivator.activations, 0)
            verify(!button(step).visible)
        }

        function test_states_data() {
            const A = SystemExtensionActivator
            const missing = "Quelmo's DNS protection service (quelmo-dnsproxy) is not installed. Install the quelmo package with your software manager (or “sudo apt install quelmo”), then try again."
            return [
                { tag: "needs approval", state: A.NeedsApproval, text: "Quelmo's services are installed but switched off. Switch them on to continue.", color: Theme.warningText, button: "Switch On" },
                { tag: "failed", state: A.Failed, message: "com.quelmo.mac.dnsproxy: Domain: com.quelmo.system.extensions, Code: 3, The systemd unit quelmo-dnsproxy.service is not installed", text: missing, color: Theme.dangerText, button: "Try Again" },
                { tag: "activated", state: A.Activated, text: "Extension installed", color: Theme.successText, button: "" },
            ]
        }

        function test_states(data) {
            const step = showStep(data.state)
            if (data.message) {
                fakeActivator.failureMessage = data.message
                fakeActivator.failureText = data.text
            }
            // A person reads plain words, never the technical message.
            compare(status(step).text, data.text)
            verify(Qt.colorEqual(status(step).color, data.color))
            compare(button(step).visible, data.button !== "")
            if (data.button === "")
                return
            compare(button(step).text, data.button)
            mouseClick(button(step))
            if (data.state === SystemExtensionActivator.NeedsApproval) {
                // Switching on asks for the administrator's approval and waits for it.
                compare(fakeActivator.approvals, 1)
                compare(fakeActivator.activations, 0)
                compare(status(step).text, "Waiting for the administrator's approval...")
                verify(findChild(step, "spinner").visible)
                verify(!button(step).visible)
                // Refused: the reason, and the button to ask again.
                fakeActivator.approvalError = "Switching the services on was cancelled or not allowed."
                fakeActivator.isApproving = false
                tryVerify(() => findChild(step, "approvalError").visible)
                verify(button(step).visible)
                return
            }
            // Retrying starts again from activating and hides the button.
            compare(fakeActivator.activations, 1)
            compare(status(step).text, "Installing...")
            verify(!button(step).visible)
        }

        // A screen reader says why the step failed as the words appear (a notification, in place of
        // "Installing..."), and they stay in the tree beside the button that tries again; a
        // refused approval is said the same way.
        function test_failureIsSaidAsItAppears() {
            // The words show a moment after they come.
            let heard = []
            const said = () => {
                heard = heard.concat(AccessibleTree.takeEvents()
                    .filter(e => e.type === "ObjectShow" && e.role === "Notification").map(e => e.name))
                return heard
            }
            const step = showStep(SystemExtensionActivator.Idle)
            tryCompare(fakeActivator, "activations", 1)
            wait(0)
            said()
            heard = []
            const failure = "Quelmo's DNS protection service (quelmo-dnsproxy) is not installed."
            fakeActivator.failureText = failure
            fakeActivator.state = SystemExtensionActivator.Failed
            tryVerify(() => said().length > 0)
            compare(said(), [failure])
            const spoken = findChild(status(step), "spokenWords")
            compare(AccessibleTree.node(spoken).role, "Notification")
            compare(AccessibleTree.node(spoken).name, failure)
            verify(AccessibleTree.listed(spoken))
            verify(AccessibleTree.listed(button(step)))

            const approval = showStep(SystemExtensionActivator.NeedsApproval)
            mouseClick(button(approval))
            wait(0)
            said()
            heard = []
            const refused = "Switching the services on was cancelled or not allowed."
            fakeActivator.approvalError = refused
            fakeActivator.isApproving = false
            tryVerify(() => said().indexOf(refused) >= 0, 5000, "the refusal was not said")
            // In the tree as the notification while it is news, as words after.
            const shown = findChild(approval, "approvalError")
            verify(AccessibleTree.listed(findChild(shown, "spokenWords")))
            shown.announcing = false
            verify(AccessibleTree.listed(shown))
        }

        function test_returnPressesTheButton() {
            const step = showStep(SystemExtensionActivator.Failed)
            step.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(fakeActivator.activations, 1)
        }
    }
}
