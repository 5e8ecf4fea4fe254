import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Design

Item {
    id: top
    width: 280
    height: 400

    FakeAuth { id: auth }
    FakeManager { id: proxy }
    FakeManager { id: filter }

    MenuBarView {
        id: popover
        width: 280
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
    }

    SignalSpy { id: openSpy; target: popover; signalName: "openApp" }
    SignalSpy { id: quitSpy; target: popover; signalName: "quitRequested" }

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
            auth.signOutCalls = 0
            proxy.isEnabled = false
            proxy.isLoading = false
            proxy.toggles = 0
            filter.isEnabled = false
            popover.showSignOutConfirm = false
            openSpy.clear()
            quitSpy.clear()
        }

        function test_status_data() {
            return [
                { tag: "both on", proxy: true, filter: true, loading: false, text: "Protected", color: Theme.accent, dns: "DNS protection active", dot: Theme.success, switchOn: true },
                { tag: "proxy on, filter off", proxy: true, filter: false, loading: false, text: "Unprotected", color: Theme.danger, dns: "DNS protection disabled", dot: Theme.alpha(Theme.textTertiary, 0.5), switchOn: false },
                { tag: "both off", proxy: false, filter: false, loading: false, text: "Unprotected", color: Theme.danger, dns: "DNS protection disabled", dot: Theme.alpha(Theme.textTertiary, 0.5), switchOn: false },
                { tag: "disabling", proxy: true, filter: true, loading: true, text: "Disabling...", color: Theme.textTertiary, dns: "DNS protection active", dot: Theme.success },
                // The closing flush of a disable: the proxy already reads off while still loading.
                { tag: "flush after a disable", proxy: false, filter: true, loading: true, text: "Enabling...", color: Theme.textTertiary, dns: "DNS protection disabled", dot: Theme.alpha(Theme.textTertiary, 0.5) },
            ]
        }

        function test_status(data) {
            proxy.isEnabled = data.proxy
            filter.isEnabled = data.filter
            proxy.isLoading = data.loading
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
            // The switch still works signed out.
            press("protectionSwitch")
            compare(proxy.toggles, 1)
        }
    }
}
