import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Design
import Quelmo.Shell

Item {
    id: top
    width: 280
    height: 400

    FakeAuth { id: auth }
    FakeManager { id: proxy }
    FakeManager { id: filter }
    FakeActivator { id: activator }

    MenuBarView {
        id: popover
        width: 280
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: activator
    }

    SignalSpy { id: openSpy; target: popover; signalName: "openApp" }
    SignalSpy { id: quitSpy; target: popover; signalName: "quitRequested" }
    SignalSpy { id: closeSpy; target: popover; signalName: "closeRequested" }

    TestCase {
        name: "MenuBarView"
        when: windowShown

        function child(name) { return findChild(popover, name) }
        // Clicks a control once the layout has placed it (it may just have become visible).
        function press(name) {
            const item = child(name)
            tryVerify(() => item.width > 0 && item.height > 0)
            waitForItemPolished(popover)
            mouseClick(item)
        }

        function init() {
            auth.isAuthenticated = true
            auth.onboardingComplete = true
            activator.state = SystemExtensionActivator.Activated
            auth.signOutCalls = 0
            proxy.isEnabled = false
            proxy.isLoading = false
            proxy.protectionStatus = "off"
            proxy.toggles = 0
            filter.isEnabled = false
            popover.showSignOutConfirm = false
            openSpy.clear()
            quitSpy.clear()
            closeSpy.clear()
            popover.forceActiveFocus()
        }

        // "Protected" only while the DNS proxy serves; the switch shows what is switched on.
        function test_status_data() {
            const off = Theme.alpha(Theme.textTertiary, 0.5)
            return [
                { tag: "serving", proxy: true, filter: true, loading: false, status: "protected", text: "Protected", color: Theme.accent, dns: "DNS protection active", dot: Theme.success, switchOn: true },
                { tag: "switched on, daemon refuses", proxy: true, filter: true, loading: false, status: "notRunning", reason: "no client id", text: "Unprotected", color: Theme.danger, dns: "DNS protection is not running: no client id", dot: Theme.warning, switchOn: true },
                { tag: "the machine's DNS does not reach the proxy", proxy: true, filter: true, loading: false, status: "notRunning", reason: "This computer's DNS does not reach Quelmo: a test look-up never came to the DNS proxy", text: "Unprotected", color: Theme.danger, dns: "This computer's DNS does not reach Quelmo: a test look-up never came to the DNS proxy", dot: Theme.warning, switchOn: true },
                { tag: "switched on, daemon starting", proxy: true, filter: true, loading: false, status: "starting", text: "Starting...", color: Theme.textTertiary, dns: "DNS protection is starting...", dot: off, switchOn: true },
                { tag: "proxy on, filter off", proxy: true, filter: false, loading: false, status: "off", text: "Unprotected", color: Theme.danger, dns: "DNS protection disabled", dot: off, switchOn: false },
                { tag: "both off", proxy: false, filter: false, loading: false, status: "off", text: "Unprotected", color: Theme.danger, dns: "DNS protection disabled", dot: off, switchOn: false },
                { tag: "disabling", proxy: true, filter: true, loading: true, status: "protected", text: "Disabling...", color: Theme.textTertiary, dns: "DNS protection active", dot: Theme.success },
                // The closing flush of a disable: the proxy already reads off while still loading.
                { tag: "flush after a disable", proxy: false, filter: true, loading: true, status: "off", text: "Enabling...", color: Theme.textTertiary, dns: "DNS protection disabled", dot: off },
            ]
        }

        function test_status(data) {
            proxy.isEnabled = data.proxy
            filter.isEnabled = data.filter
            proxy.isLoading = data.loading
            proxy.protectionStatus = data.status
            proxy.notRunningReason = data.reason || ""
            compare(child("statusText").text, data.text)
            verify(Qt.colorEqual(child("statusText").color, data.color))
            compare(child("dnsStatusText").text, data.dns)
            verify(Qt.colorEqual(child("statusDot").color, data.dot))
            compare(child("busy").visible, data.loading)
            compare(child("protectionSwitch").visible, !data.loading)
            if (!data.loading)
                compare(child("protectionSwitch").isOn, data.switchOn)
        }

        function test_actions() {
            press("protectionSwitch")
            compare(proxy.toggles, 1)
            press("openRow")
            compare(openSpy.count, 1)
            press("quitRow")
            compare(quitSpy.count, 1)
        }

        function test_signOutAsksFirst() {
            press("signOutRow")
            verify(child("signOutConfirm").visible)
            verify(!child("openRow").visible)
            press("cancelSignOut")
            verify(!child("signOutConfirm").visible)
            compare(auth.signOutCalls, 0)

            press("signOutRow")
            press("confirmSignOut")
            compare(auth.signOutCalls, 1)
            verify(!child("signOutConfirm").visible)
        }

        function test_signedOutShowsNoSignOutRow() {
            auth.isAuthenticated = false
            verify(child("openRow").visible)
            verify(!child("signOutRow").visible)
            verify(child("quitRow").visible)
        }

        // Until setup is complete the switch cannot turn protection on, and says why; protection
        // that is on can always be turned off.
        function test_switchWaitsForSetup_data() {
            return [
                { tag: "set up", signedIn: true, registered: true, installed: true, on: false, enabled: true },
                { tag: "set up, on", signedIn: true, registered: true, installed: true, on: true, enabled: true },
                { tag: "not signed in", signedIn: false, registered: false, installed: true, on: false, enabled: false },
                { tag: "signed in, services not installed", signedIn: true, registered: false, installed: false, on: false, enabled: false },
                { tag: "signed in, protection step unfinished", signedIn: true, registered: false, installed: true, on: false, enabled: false },
                { tag: "on before setup finished", signedIn: true, registered: false, installed: true, on: true, enabled: true },
                { tag: "on, signed out", signedIn: false, registered: false, installed: true, on: true, enabled: true },
            ]
        }
        function test_switchWaitsForSetup(data) {
            auth.isAuthenticated = data.signedIn
            auth.onboardingComplete = data.registered
            activator.state = data.installed ? SystemExtensionActivator.Activated : SystemExtensionActivator.Idle
            proxy.isEnabled = data.on
            filter.isEnabled = data.on
            const toggle = child("protectionSwitch")
            compare(toggle.enabled, data.enabled)
            const reason = "Finish setting up Quelmo in its window to turn on protection."
            compare(child("dnsStatusText").text === reason, !data.enabled)
            press("protectionSwitch")
            popover.toggleAction()
            compare(proxy.toggles, data.enabled ? 2 : 0)
        }
    
        // Tab walks the switch and the rows; Space and Return press the focused one.
        function test_keyboard() {
            keyClick(Qt.Key_Tab)
            verify(child("protectionSwitch").activeFocus)
            keyClick(Qt.Key_Space)
            compare(proxy.toggles, 1)
            keyClick(Qt.Key_Tab)
            verify(child("openRow").activeFocus)
            keyClick(Qt.Key_Return)
            compare(openSpy.count, 1)
            keyClick(Qt.Key_Tab)
            verify(child("signOutRow").activeFocus)
            keyClick(Qt.Key_Return)
            verify(child("signOutConfirm").visible)
            // The question starts on its harmless answer; Escape closes it, then the popover.
            verify(child("cancelSignOut").activeFocus)
            keyClick(Qt.Key_Escape)
            verify(!child("signOutConfirm").visible)
            compare(closeSpy.count, 0)
            keyClick(Qt.Key_Escape)
            compare(closeSpy.count, 1)
            compare(auth.signOutCalls, 0)
        }

        // The quit row names this desktop's key, not another system's.
        function test_quitRowShowsTheDesktopsKey() {
            const hint = findChild(child("quitRow"), "shortcutHint")
            verify(hint.visible)
            compare(hint.text, "Ctrl+Q")
            verify(!findChild(child("openRow"), "shortcutHint").visible)
        }
    }
}
