import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Design
import Quelmo.Shell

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
            fakeActivator.activations = 0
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
            return [
                { tag: "needs approval", state: A.NeedsApproval, text: "Approve in System Settings > Privacy & Security", color: Theme.warning, button: true },
                { tag: "failed", state: A.Failed, message: "com.quelmo.mac.dnsproxy: com.quelmo.system.extensions 2 The program is not installed", color: Theme.danger, button: true },
                { tag: "activated", state: A.Activated, text: "Extension installed", color: Theme.success, button: false },
            ]
        }

        function test_states(data) {
            const step = showStep(data.state)
            if (data.message)
                fakeActivator.failureMessage = data.message
            compare(status(step).text, data.text || data.message)
            verify(Qt.colorEqual(status(step).color, data.color))
            compare(button(step).visible, data.button)
            if (!data.button)
                return
            // Retrying starts again from activating and hides the button.
            mouseClick(button(step))
            compare(fakeActivator.activations, 1)
            compare(status(step).text, "Installing...")
            verify(!button(step).visible)
        }
    }
}
