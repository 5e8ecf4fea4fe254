import QtQuick
import Quelmo.App
import Quelmo.Shell
import "../../App/qml"

// The main window in its ready state over fake shell services, showing one sidebar destination;
// the settings screens inside it use the process's real backend client and app-group store.
Item {
    id: root
    width: 800
    height: 560

    property alias selection: main.selection
    property alias proxy: proxy

    FakeAuth { id: auth; isAuthenticated: true }
    FakeManager { id: proxy; isEnabled: true; protectionStatus: "protected" }
    FakeManager { id: filter; isEnabled: true }
    FakeActivator { id: fakeActivator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: fakePreferences; hasSeenIntro: true }
    FakeBlocklist { id: blocklist }

    MacMainView {
        id: main
        anchors.fill: parent
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: fakeActivator
        preferences: fakePreferences
        viewModel: blocklist
        wordmark: "quelmo.example"
        selection: "Filters"
    }
}
