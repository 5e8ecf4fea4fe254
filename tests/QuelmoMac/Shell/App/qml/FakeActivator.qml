import QtQuick
import Quelmo.Shell

// The extension activator as the views use it: a submission moves it to activating.
QtObject {
    property int state: SystemExtensionActivator.Idle
    property string failureMessage: ""
    readonly property bool isActivated: state === SystemExtensionActivator.Activated
    property int activations: 0
    function activateExtensions() {
        activations++
        state = SystemExtensionActivator.Activating
    }
}
