import QtQuick
import Quelmo.App
import Quelmo.Dashboard
import Quelmo.Partners
import Quelmo.Shell
import "../../App/qml"

// The main view, set up and signed in, over the process's own home dashboard and partners view
// models: the alert handed over at start (QUELMO_OPEN_ALERT) opens as the window opens it.
Item {
    id: root
    width: 800
    height: 560

    readonly property var main: main
    readonly property var dashboard: dashboardModel
    FakeAuth { id: auth; isAuthenticated: true }
    FakeManager { id: proxy; isEnabled: true }
    FakeManager { id: filter; isEnabled: true }
    FakeActivator { id: activator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: preferences; hasSeenIntro: true }
    FakeBlocklist { id: blocklist }
    MacDashboardViewModel { id: dashboardModel }

    MacMainView {
        id: main
        anchors.fill: parent
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: activator
        preferences: preferences
        viewModel: blocklist
        dashboardViewModel: dashboardModel
    }
}
