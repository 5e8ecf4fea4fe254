import QtQuick
import Quelmo.App
import Quelmo.Shell
import "../qml"

// The tray's popover window over fake services, signed in and protected, with an application
// that counts what it is asked to do.
MenuBarPopover {
    app: QtObject {
        property int quits: 0
        property int opens: 0
        function quit() { quits++ }
        function openMainWindow() { opens++ }
    }
    authService: FakeAuth { isAuthenticated: true }
    proxyManager: FakeManager { isEnabled: true; protectionStatus: "protected" }
    contentFilterManager: FakeManager { isEnabled: true }
    activator: FakeActivator { state: SystemExtensionActivator.Activated }
    preferences: null
    wordmark: ""
}
