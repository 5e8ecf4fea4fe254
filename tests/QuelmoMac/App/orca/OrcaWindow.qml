import QtQuick
import Quelmo.App
import Quelmo.Blocklist
import Quelmo.Dashboard
import Quelmo.Design
import Quelmo.Shell
import "../qml"

// The main window as a screen reader meets it: the application's main view over the stand-in
// and the application's protection managers (whose daemons the test reports for), signed in
// (the stand-in's demo user) or at the sign-in screen. `restart` builds the view anew
// on one of the sidebar's sections, so each row of the table starts from the same screen.
ThemedWindow {
    id: window
    title: "Quelmo"
    width: 800
    height: 560
    visible: true

    FakeAuth { id: fakeAuth; isAuthenticated: true }
    FakeActivator { id: fakeActivator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: fakePreferences; hasSeenIntro: true }

    // `destination`: the sidebar's section shown, or "" for the sign-in screen.
    function restart(destination) {
        content.active = false
        fakeAuth.isAuthenticated = destination !== ""
        fakeAuth.providers = []
        fakePreferences.macAppearance = "system"
        content.active = true
        if (destination !== "")
            content.item.selection = destination
    }

    Loader {
        id: content
        anchors.fill: parent
        focus: true
        sourceComponent: MacMainView {
            authService: fakeAuth
            proxyManager: DNSProxyManager
            contentFilterManager: ContentFilterManager
            activator: fakeActivator
            preferences: fakePreferences
            wordmark: "Quelmo"
            viewModel: MacBlocklistViewModel {}
            dashboardViewModel: MacDashboardViewModel {}
        }
    }
}
