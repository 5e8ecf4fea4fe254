import QtQuick
import Quelmo.App
import Quelmo.Dashboard
import Quelmo.Settings
import Quelmo.Shell
import "../../App/qml"

// Every place that states protection, side by side over the same two real protection managers:
// the sidebar, Home, Settings (its protection row and this computer's device row) and the tray
// popover. Settings reads the process's backend client and app-group store.
Item {
    id: root
    width: 1480
    height: 760

    required property var proxy
    required property var filter

    FakeAuth { id: auth; isAuthenticated: true }
    FakeActivator { id: activator; state: SystemExtensionActivator.Activated }

    Sidebar {
        objectName: "sidebar"
        width: 200
        height: parent.height
        selection: "Home"
        protectionStatus: root.proxy.protectionStatus
        notRunningReason: root.proxy.notRunningReason
    }
    MacDashboardView {
        objectName: "home"
        x: 200
        width: 440
        height: parent.height
        proxyManager: root.proxy
        contentFilterManager: root.filter
    }
    MacSettingsView {
        objectName: "settings"
        x: 640
        width: 540
        height: parent.height
        proxyManager: root.proxy
    }
    MenuBarView {
        objectName: "tray"
        x: 1190
        width: 280
        authService: auth
        proxyManager: root.proxy
        contentFilterManager: root.filter
        activator: activator
    }
}
