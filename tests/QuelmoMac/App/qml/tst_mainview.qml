import QtQuick
import QtTest
import QtQuick.Window
import Quelmo.App
import Quelmo.Design
import Quelmo.Shell
import QuelmoTest.Accessibility

Item {
    id: top
    width: 800
    height: 560

    FakeAuth { id: auth }
    FakeManager { id: proxy }
    FakeManager { id: filter }
    FakeActivator { id: activator }
    FakePreferences { id: fakePreferences }
    FakeBlocklist { id: blocklist }
    Component { id: dnsSetup; FakeDNSSetup {} }

    MacMainView {
        id: main
        anchors.fill: parent
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: activator
        preferences: fakePreferences
        viewModel: blocklist
        dnsSetupViewModel: dnsSetup
        wordmark: "quelmo.example"
    }

    TestCase {
        name: "MainView"
        when: windowShown

        function screen() { return findChild(main, "content").item }
        function screenName() { return screen() ? screen().objectName : "" }

        // Everything in place for the sidebar, on the home screen.
        function makeReady() {
            fakePreferences.hasSeenIntro = true
            auth.isAuthenticated = true
            activator.state = SystemExtensionActivator.Activated
            proxy.isEnabled = true
            filter.isEnabled = true
            compare(main.setupState, SetupGate.Ready)
        }

        function init() {
            fakePreferences.hasSeenIntro = false
            auth.isAuthenticated = false
            auth.onboardingComplete = true
            auth.guestError = ""
            activator.state = SystemExtensionActivator.Idle
            proxy.isEnabled = false
            proxy.protectionStatus = "protected"
            filter.isEnabled = false
            blocklist.rules = []
            blocklist.blockedServices = []
            main.selection = "Home"
            fakePreferences.macAppearance = "system"
            blocklist.loads = []
        }

        function test_gateOrder_data() {
            const A = SystemExtensionActivator
            return [
                { tag: "first run", intro: false, signedIn: false, ext: A.Idle, proxy: false, filter: false, state: SetupGate.Intro, screen: "screen-intro" },
                { tag: "signed in but intro unseen", intro: false, signedIn: true, ext: A.Activated, proxy: true, filter: true, state: SetupGate.Intro, screen: "screen-intro" },
                { tag: "no session", intro: true, signedIn: false, ext: A.Activated, proxy: true, filter: true, state: SetupGate.SignIn, screen: "screen-signIn" },
                { tag: "activating", intro: true, signedIn: true, ext: A.Activating, proxy: true, filter: true, state: SetupGate.InstallExtension, screen: "screen-installExtension" },
                { tag: "needs approval", intro: true, signedIn: true, ext: A.NeedsApproval, proxy: false, filter: false, state: SetupGate.InstallExtension, screen: "screen-installExtension" },
                { tag: "failed activation beats enabled managers", intro: true, signedIn: true, ext: A.Failed, proxy: true, filter: true, state: SetupGate.InstallExtension, screen: "screen-installExtension" },
                { tag: "proxy off", intro: true, signedIn: true, ext: A.Activated, proxy: false, filter: true, state: SetupGate.SetupDNS, screen: "screen-setupDNS" },
                { tag: "proxy on, filter off", intro: true, signedIn: true, ext: A.Activated, proxy: true, filter: false, state: SetupGate.SetupDNS, screen: "screen-setupDNS" },
                { tag: "switched on without a client id", intro: true, signedIn: true, ext: A.Activated, proxy: true, filter: true, noClientId: true, state: SetupGate.SetupDNS, screen: "screen-setupDNS" },
                { tag: "ready", intro: true, signedIn: true, ext: A.Activated, proxy: true, filter: true, state: SetupGate.Ready, screen: "screen-Home" },
            ]
        }

        function test_gateOrder(data) {
            fakePreferences.hasSeenIntro = data.intro
            auth.isAuthenticated = data.signedIn
            activator.state = data.ext
            proxy.isEnabled = data.proxy
            filter.isEnabled = data.filter
            auth.onboardingComplete = !data.noClientId
            compare(main.setupState, data.state)
            compare(screenName(), data.screen)
            compare(findChild(main, "sidebar").visible, data.state === SetupGate.Ready)
        }

        function test_introAndBack() {
            auth.isAuthenticated = true // a stored session: straight past sign-in after the intro
            activator.state = SystemExtensionActivator.Activated
            compare(screenName(), "screen-intro")
            // The explainer's last page: nothing is recorded until the box is ticked.
            screen().goToStep(3)
            tryCompare(screen().currentPage, "objectName", "page-3")
            const consent = screen().currentPage
            tryCompare(consent, "footerOpacity", 1) // the page has come in and takes clicks
            mouseClick(findChild(consent, "setupPrimaryAction"))
            verify(!fakePreferences.hasSeenIntro)
            mouseClick(findChild(consent, "consentBox"))
            mouseClick(findChild(consent, "setupPrimaryAction"))
            verify(fakePreferences.hasSeenIntro)
            compare(main.setupState, SetupGate.SetupDNS)

            auth.isAuthenticated = false
            compare(screenName(), "screen-signIn")
            mouseClick(findChild(screen(), "backButton"))
            compare(fakePreferences.hasSeenIntro, false)
            compare(screenName(), "screen-intro")
        }

        // Signed out or the account deleted (both end the session) on another destination: the
        // next account starts on Home, also when a switch was under way.
        function test_theNextAccountStartsOnHome_data() {
            return [
                { tag: "signed out on Settings", destination: "Settings" },
                { tag: "account deleted from Settings", destination: "Settings", deleted: true },
                { tag: "signed out on Partners", destination: "Partners" },
                { tag: "signed out while switching to Blocklist", destination: "Blocklist", midSwitch: true },
            ]
        }
        function test_theNextAccountStartsOnHome(data) {
            makeReady()
            main.selectNavItem(data.destination)
            if (!data.midSwitch)
                tryCompare(main, "selection", data.destination)
            // Deleting the account also drops this computer's registration.
            if (data.deleted)
                auth.onboardingComplete = false
            auth.isAuthenticated = false
            compare(main.setupState, SetupGate.SignIn)
            auth.onboardingComplete = true
            auth.isAuthenticated = true
            compare(main.setupState, SetupGate.Ready)
            wait(150) // a switch that was under way does not land afterwards
            compare(main.selection, "Home")
            compare(screenName(), "screen-Home")
            compare(main.contentOpacity, 1)
        }

        function test_backwardMovesAndReloads() {
            makeReady()
            compare(blocklist.loads, ["rules", "services", "lockdown", "devices"])
            main.selectNavItem("Partners")
            tryCompare(main, "selection", "Partners")

            // Protection switched off elsewhere: the setup step replaces the sidebar...
            proxy.isEnabled = false
            compare(main.setupState, SetupGate.SetupDNS)
            verify(!findChild(main, "sidebar").visible)
            // ...and on again: back to the last destination, with the blocklist loaded again.
            proxy.isEnabled = true
            compare(screenName(), "screen-Partners")
            compare(blocklist.loads.length, 8)

            activator.state = SystemExtensionActivator.Activating // a new activation round
            compare(main.setupState, SetupGate.InstallExtension)
            activator.state = SystemExtensionActivator.Activated
            auth.isAuthenticated = false // signed out; the intro stays seen
            compare(main.setupState, SetupGate.SignIn)
            verify(fakePreferences.hasSeenIntro)
        }

        function test_sidebarSwitchFades() {
            makeReady()
            const loads = blocklist.loads.length
            mouseClick(findChild(main, "nav-Blocklist"))
            // The highlight and the screen change only when the new screen is put in.
            compare(main.selection, "Home")
            tryVerify(() => main.contentOpacity < 1)
            tryCompare(main, "selection", "Blocklist")
            compare(screenName(), "screen-Blocklist")
            tryCompare(main, "contentOpacity", 1)

            // The chosen row again: no fade, no load.
            mouseClick(findChild(main, "nav-Blocklist"))
            compare(main.contentOpacity, 1)
            wait(150)
            compare(main.contentOpacity, 1)
            compare(blocklist.loads.length, loads)

            // Two quick clicks: the later one wins.
            main.selectNavItem("Filters")
            main.selectNavItem("Settings")
            tryCompare(main, "selection", "Settings")
            wait(150)
            compare(main.selection, "Settings")
            compare(screenName(), "screen-Settings")

            mouseMove(findChild(main, "nav-Partners"))
            compare(main.hoveredNavItem, "Partners")
            mouseMove(main, 600, 300)
            compare(main.hoveredNavItem, "")
        }

        // The sidebar's rows are page tabs, the shown one checked and said current; Return on a
        // row sends the change of its state, which a screen reader says of the row it is on.
        function test_sidebarSaysTheCurrentSection() {
            makeReady()
            const home = findChild(main, "nav-Home"), blocklistRow = findChild(main, "nav-Blocklist")
            compare(AccessibleTree.node(home).role, "PageTab")
            verify(AccessibleTree.node(home).checked)
            verify(!AccessibleTree.node(blocklistRow).checked)
            compare(AccessibleTree.node(home).name, "Home, current section")
            compare(AccessibleTree.node(blocklistRow).name, "Blocklist")
            blocklistRow.forceActiveFocus(Qt.TabFocusReason)
            AccessibleTree.takeEvents()
            keyClick(Qt.Key_Return)
            tryCompare(main, "selection", "Blocklist")
            verify(AccessibleTree.takeEvents().some(e => e.type === "StateChanged" && e.object === blocklistRow),
                   "no state change of the row that became current")
            verify(AccessibleTree.node(blocklistRow).checked)
            verify(!AccessibleTree.node(home).checked)
            compare(AccessibleTree.node(blocklistRow).name, "Blocklist, current section")
            compare(AccessibleTree.node(home).name, "Home")
        }

        // Protection switched off from Settings shows its setup step; switched back on, Settings
        // comes back with the keyboard on the control that had it, not on its first one.
        function test_keyboardComesBackAfterTheSetupStep() {
            makeReady()
            main.selectNavItem("Settings")
            tryCompare(main, "selection", "Settings")
            tryCompare(main, "contentOpacity", 1)
            const button = () => findChild(screen(), "protectionButton")
            tryVerify(() => button() && button().visible)
            button().forceActiveFocus(Qt.TabFocusReason)
            proxy.isEnabled = false
            verify(main.setupState !== SetupGate.Ready)
            proxy.isEnabled = true
            compare(main.setupState, SetupGate.Ready)
            tryVerify(() => screenName() === "screen-Settings" && button() && button().activeFocus, 5000,
                      "the keyboard is on " + top.Window.activeFocusItem)
        }

        // The badge comes and goes without moving any row of the sidebar, even where its font
        // makes it taller than a row's title (here made so; how much depends on the fonts).
        function test_blocklistBadge() {
            makeReady()
            const names = ["nav-Home", "nav-Blocklist", "nav-Partners", "nav-Filters", "nav-Settings"]
            const rowGeometry = () => names.map(name => {
                const row = findChild(main, name)
                const at = row.mapToItem(main, 0, 0)
                return [at.y, row.height]
            })
            const badge = findChild(findChild(main, "nav-Blocklist"), "badge")
            verify(!badge.visible)
            findChild(badge, "badgeText").font.pixelSize = 24
            const without = rowGeometry()
            blocklist.rules = [{ domain: "a.example", isActive: false }, { domain: "b.example", isActive: true }]
            blocklist.blockedServices = [{ serviceName: "Video", isActive: false }]
            verify(badge.visible)
            compare(findChild(badge, "badgeText").text, "3")
            verify(badge.implicitHeight > findChild(main, "nav-Blocklist").height - 12)
            wait(100) // the layouts settle
            compare(rowGeometry(), without)
            blocklist.rules = []
            blocklist.blockedServices = []
            verify(!badge.visible)
            verify(!findChild(findChild(main, "nav-Home"), "badge").visible)
            wait(100)
            compare(rowGeometry(), without)
        }

        function test_settingsStoresTheAppearanceChoice() {
            makeReady()
            fakePreferences.macAppearance = "system"
            main.selectNavItem("Settings")
            tryCompare(main, "selection", "Settings")
            const dark = findChild(screen(), "appearance-dark")
            verify(dark)
            compare(findChild(dark, "segmentLabel").text, "DARK")
            mouseClick(dark)
            compare(fakePreferences.macAppearance, "dark")
        }

        function test_dnsSetupCompletionReachesTheWindow() {
            fakePreferences.hasSeenIntro = true
            auth.isAuthenticated = true
            activator.state = SystemExtensionActivator.Activated
            const spy = createTemporaryObject(signalSpy, top, { target: main, signalName: "setupComplete" })
            const model = screen().viewModel
            mouseClick(findChild(screen(), "setupPrimaryAction"))
            compare(model.runs, 1)
            model.errorMessage = "Failed to set up DNS protection. Please try again."
            tryVerify(() => findChild(screen(), "errorText").visible)
            model.completed()
            compare(spy.count, 1)
        }

        // The sidebar: Tab reaches the rows, the arrows move between them, Space and Return choose.
        function test_sidebarKeyboard() {
            makeReady()
            main.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            const home = findChild(main, "nav-Home")
            verify(home.activeFocus)
            keyClick(Qt.Key_Down)
            const blocklistRow = findChild(main, "nav-Blocklist")
            verify(blocklistRow.activeFocus)
            keyClick(Qt.Key_Space)
            tryCompare(main, "selection", "Blocklist")
            // Choosing a row keeps the keyboard in the sidebar.
            verify(blocklistRow.activeFocus)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            const settingsRow = findChild(main, "nav-Settings")
            verify(settingsRow.activeFocus)
            keyClick(Qt.Key_Down) // the last row stays
            verify(settingsRow.activeFocus)
            keyClick(Qt.Key_Return)
            tryCompare(main, "selection", "Settings")
            keyClick(Qt.Key_Up)
            verify(findChild(main, "nav-Filters").activeFocus)
        }

        // A new stage takes the keyboard: Return presses its main button, Escape goes back.
        function test_stageKeys() {
            fakePreferences.hasSeenIntro = true
            auth.isAuthenticated = true
            activator.state = SystemExtensionActivator.Activated
            compare(screenName(), "screen-setupDNS")
            const model = screen().viewModel
            keyClick(Qt.Key_Return)
            compare(model.runs, 1)

            auth.isAuthenticated = false
            compare(screenName(), "screen-signIn")
            keyClick(Qt.Key_Escape)
            compare(fakePreferences.hasSeenIntro, false)
            compare(screenName(), "screen-intro")
        }

        // Each stage shown has its main control focused, so Space goes on without a Tab first;
        // a stage that a key brought shows the ring on it.
        function test_eachStageFocusesItsMainControl() {
            compare(screenName(), "screen-intro")
            verify(findChild(screen(), "setupPrimaryAction").activeFocus)
            fakePreferences.hasSeenIntro = true
            compare(screenName(), "screen-signIn")
            verify(findChild(screen(), "appleButton").activeFocus)
            activator.state = SystemExtensionActivator.NeedsApproval
            auth.isAuthenticated = true
            compare(screenName(), "screen-installExtension")
            verify(findChild(screen(), "setupPrimaryAction").activeFocus)
            keyClick(Qt.Key_Space)
            compare(activator.approvals, 1)
            activator.state = SystemExtensionActivator.Activated
            compare(screenName(), "screen-setupDNS")
            const enable = findChild(screen(), "setupPrimaryAction")
            verify(enable.activeFocus)
            verify(findChild(enable, "focusRing").visible)
            const model = screen().viewModel
            keyClick(Qt.Key_Space)
            compare(model.runs, 1)
            // The end of setup: Home takes the keyboard on its first named control, ringed, so
            // a screen reader says where the person landed.
            proxy.isEnabled = true
            filter.isEnabled = true
            compare(screenName(), "screen-Home")
            const landed = top.Window.activeFocusItem
            verify(landed !== null)
            let inside = landed
            while (inside !== null && inside !== screen())
                inside = inside.parent
            verify(inside !== null, "the keyboard is not on Home: " + landed)
            verify(AccessibleTree.name(landed).length > 0, "the control focused on Home has no name: " + landed)
            verify(landed.visualFocus, "no ring on " + AccessibleTree.name(landed))
        }

        // A partner's pages go back on Escape and Alt+Left as their back buttons do: history to
        // the partner's dashboard, the dashboard to the list, which has no way back.
        function test_partnerPagesGoBackByKeyboard_data() {
            return [
                { tag: "Escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier },
                { tag: "Alt+Left", key: Qt.Key_Left, modifiers: Qt.AltModifier },
            ]
        }
        function test_partnerPagesGoBackByKeyboard(data) {
            makeReady()
            main.selection = "Partners"
            tryCompare(main, "contentOpacity", 1)
            const partners = screen()
            compare(partners.objectName, "screen-Partners")
            const ann = { partnershipId: "p1", protectedId: "ann", partnerId: "me", name: "Ann", initials: "AN",
                          role: "partner", status: "active" }
            main.forceActiveFocus()
            partners.show({ page: "partnerHistory", partnership: ann })
            const page = () => findChild(partners, "partnersPage").item.objectName
            compare(page(), "page-partnerHistory")
            keyClick(data.key, data.modifiers)
            compare(page(), "page-dashboard")
            keyClick(data.key, data.modifiers)
            compare(page(), "partnersList")
            keyClick(data.key, data.modifiers)
            compare(page(), "partnersList")
            compare(main.selection, "Partners")
        }

        // The sidebar says "Protected" only while the DNS proxy serves; the pointer resting on the
        // status shows why not.
        function test_sidebarStatusFollowsTheDaemon_data() {
            return [
                { tag: "serving", status: "protected", text: "Protected", color: Theme.accent, tip: "" },
                { tag: "starting", status: "starting", text: "Starting...", color: Theme.textTertiary, tip: "" },
                { tag: "not running", status: "notRunning", reason: "the service was stopped", text: "Unprotected", color: Theme.danger,
                  tip: "DNS protection is not running: the service was stopped" },
                { tag: "content filter", status: "notRunning", reason: "The content filter is not running: not running", text: "Unprotected",
                  color: Theme.danger, tip: "The content filter is not running: not running" },
            ]
        }
        function test_sidebarStatusFollowsTheDaemon(data) {
            makeReady()
            proxy.protectionStatus = data.status
            proxy.notRunningReason = data.reason || ""
            const label = findChild(main, "protectionStatus")
            compare(label.text, data.text)
            verify(Qt.colorEqual(label.color, data.color))
            verify(Qt.colorEqual(findChild(main, "protectedDot").color, data.color))
            const tip = findChild(main, "statusToolTip")
            compare(tip.text, data.tip)
            mouseMove(label, label.width / 2, label.height / 2)
            if (data.tip !== "")
                tryVerify(() => tip.opened)
            else
                verify(!tip.opened)
            mouseMove(main, main.width - 10, main.height - 10)
            tryVerify(() => !tip.opened)
            proxy.notRunningReason = ""
        }

        // The rule between sidebar and screen is at least one device pixel wide.
        function test_sidebarRuleIsDrawn() {
            makeReady()
            const rule = findChild(main, "sidebarDivider")
            verify(rule.visible)
            verify(rule.width * Screen.devicePixelRatio >= 1)
        }

        Component { id: signalSpy; SignalSpy {} }
    }
}
