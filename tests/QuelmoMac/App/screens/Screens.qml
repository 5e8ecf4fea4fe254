import QtQuick
import Quelmo.App
import Quelmo.Shell
import "../qml"

// The main window's content over fake services, put in one stage at a time by show().
Item {
    id: root
    width: 800
    height: 560

    FakeAuth { id: auth }
    FakeManager { id: proxy }
    FakeManager { id: filter }
    FakeActivator { id: fakeActivator }
    FakePreferences { id: fakePreferences }
    FakeBlocklist { id: blocklist }
    Component { id: dnsSetup; FakeDNSSetup {} }

    function show(stage) {
        fakePreferences.hasSeenIntro = stage !== "intro"
        auth.isAuthenticated = stage !== "intro" && stage !== "signIn"
        fakeActivator.state = stage === "installExtension" ? SystemExtensionActivator.NeedsApproval
                                                           : SystemExtensionActivator.Activated
        proxy.isEnabled = stage === "ready"
        proxy.protectionStatus = stage === "ready" ? "protected" : "off"
        filter.isEnabled = stage === "ready"
        blocklist.rules = stage === "ready" ? [{ domain: "a.example", isActive: true }] : []
    }

    MacMainView {
        anchors.fill: parent
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: fakeActivator
        preferences: fakePreferences
        viewModel: blocklist
        dnsSetupViewModel: dnsSetup
        wordmark: "quelmo.example"
    }
}
