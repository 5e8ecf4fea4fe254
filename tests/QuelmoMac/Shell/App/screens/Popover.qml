import QtQuick
import Quelmo.App
import "../qml"

// The tray popover over fake services: signed in and protected.
MenuBarView {
    width: 280
    authService: FakeAuth { isAuthenticated: true }
    proxyManager: FakeManager { isEnabled: true }
    contentFilterManager: FakeManager { isEnabled: true }
}
