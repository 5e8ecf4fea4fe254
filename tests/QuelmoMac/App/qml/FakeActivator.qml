import QtQuick
import Quelmo.Shell

// The extension activator as the views use it: a submission moves it to activating, a request
// for approval waits until the test answers it.
QtObject {
    property int state: SystemExtensionActivator.Idle
    property string failureMessage: ""
    property string failureText: ""
    readonly property bool isActivated: state === SystemExtensionActivator.Activated
    property bool isApproving: false
    property string approvalError: ""
    property int activations: 0
    property int approvals: 0
    function activateExtensions() {
        activations++
        state = SystemExtensionActivator.Activating
    }
    function approveExtensions() {
        approvals++
        approvalError = ""
        isApproving = true
    }
}
