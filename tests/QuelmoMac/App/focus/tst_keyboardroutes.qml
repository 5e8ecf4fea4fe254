import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Blocklist
import Quelmo.Dashboard
import Quelmo.Design
import Quelmo.Shell
import "../qml"

// The whole main view over the stand-in, walked with the keyboard alone, the way the window's
// person does it: every page opened by a key takes the keyboard (the next Tab is its back button),
// and going back gives the keyboard to the control that opened the page, with its ring.
Item {
    id: root
    width: 800
    height: 560

    FakeAuth { id: auth; isAuthenticated: true }
    FakeManager { id: proxy; isEnabled: true; protectionStatus: "protected" }
    FakeManager { id: contentFilter; isEnabled: true }
    FakeActivator { id: fakeActivator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: fakePreferences; hasSeenIntro: true }

    // As the window holds it: a loader that has the focus.
    Loader {
        id: windowContent
        anchors.fill: parent
        focus: true
        active: false
        sourceComponent: MacMainView {
            authService: auth
            proxyManager: proxy
            contentFilterManager: contentFilter
            activator: fakeActivator
            preferences: fakePreferences
            viewModel: MacBlocklistViewModel {}
            dashboardViewModel: MacDashboardViewModel {}
        }
    }
    readonly property var main: windowContent.item

    TestCase {
        name: "KeyboardRoutes"
        when: windowShown

        function cleanup() { windowContent.active = false }

        function focused() { return root.Window.activeFocusItem }
        function named(item) { return item ? (item.objectName || item.toString()) : "nothing" }
        function screen() { return findChild(main, "content").item }

        function within(item, ancestor) {
            for (let up = item; up; up = up.parent) {
                if (up === ancestor)
                    return true
            }
            return false
        }

        // The shown item named `name` inside `container`, or null.
        function shown(container, name) {
            const found = findChild(container, name)
            return found && found.visible ? found : null
        }

        function tabTo(name) {
            for (let i = 0; i < 80; ++i) {
                const item = focused()
                if (item && item.objectName === name)
                    return item
                keyClick(Qt.Key_Tab)
            }
            fail("Tab never reached " + name)
        }

        // The main view on `destination`, the window's focus given by a click as when it opens.
        function showMain(destination) {
            windowContent.active = true
            tryCompare(main, "setupState", SetupGate.Ready)
            main.selectNavItem(destination)
            tryCompare(main, "selection", destination)
            tryCompare(main, "contentOpacity", 1)
            mouseClick(root, 400, 5)
        }

        // The Partners destination's page shown (its loader's item).
        function partnersPage() {
            const screen = findChild(main, "screen-Partners")
            const loader = screen ? findChild(screen, "partnersPage") : null
            return loader ? loader.item : null
        }
        function homePage() {
            const home = findChild(main, "screen-Home")
            return home ? home.currentItem : null
        }

        // Each route: where it starts, the control that opens it, how to find the page it opens
        // and, back, the page the opener is on again.
        readonly property var routes: ({
            "partner page": {
                destination: "Partners", opener: "monitoredRow",
                ready: () => shown(main, "monitoredRow"),
                opened: () => named(partnersPage()) === "page-dashboard" && shown(partnersPage(), "badge-Blocklist"),
                openerPage: () => partnersPage(),
            },
            "Monitors you": {
                destination: "Partners", opener: "monitorsYouRow",
                ready: () => shown(main, "monitorsYouRow"),
                opened: () => named(partnersPage()) === "page-dashboard",
                openerPage: () => partnersPage(),
            },
            "history": {
                destination: "Partners", opener: "seeAll", via: "monitoredRow",
                ready: () => shown(main, "monitoredRow"),
                opened: () => named(partnersPage()) === "page-partnerHistory",
                openerPage: () => partnersPage(),
            },
            "partner Blocklist": {
                destination: "Partners", opener: "blocklistRow", via: "monitoredRow",
                ready: () => shown(main, "monitoredRow"),
                opened: () => named(partnersPage()) === "page-partnerBlocklist",
                openerPage: () => partnersPage(),
            },
            "partner Filters": {
                destination: "Partners", opener: "filtersRow", via: "monitoredRow",
                ready: () => shown(main, "monitoredRow"),
                opened: () => named(partnersPage()) === "page-partnerFilters",
                openerPage: () => partnersPage(),
            },
            "alert": {
                destination: "Home", opener: "feedRow",
                ready: () => shown(main, "feedRow"),
                opened: () => named(homePage()) === "screen-alert",
                openerPage: () => homePage(),
            },
            "Home card": {
                destination: "Home", opener: "partnerCard",
                ready: () => shown(main, "partnerCard"),
                opened: () => named(homePage()) === "page-partnerDashboard",
                openerPage: () => homePage(),
            },
        })

        // Opens the page of `route` from its opener with `opener` (a key), checks that the next
        // Tab is the page's back button, goes back by `back` and checks that the opener has the
        // keyboard with its ring, and that the next Tab goes on from there.
        function walk(route, openKey, back) {
            showMain(route.destination)
            tryVerify(route.ready, 15000, "the screen did not load")
            if (route.via) {
                tabTo(route.via)
                keyClick(openKey)
                tryVerify(() => named(partnersPage()) === "page-dashboard" && shown(partnersPage(), route.opener),
                          15000, "the partner's page did not load")
            }
            const opener = tabTo(route.opener)
            const openerName = named(opener)
            keyClick(openKey)
            tryVerify(route.opened, 15000, "the page did not open")
            const page = route.openerPage()
            keyClick(Qt.Key_Tab)
            compare(named(focused()), "backButton", "the first Tab after opening")
            verify(within(focused(), page), "the back button reached is not the opened page's")

            if (back === "Escape")
                keyClick(Qt.Key_Escape)
            else
                keyClick(Qt.Key_Space) // the back button, focused by that Tab
            tryVerify(() => route.openerPage() !== page && focused() && named(focused()) === openerName, 15000,
                      "the keyboard did not come back to " + openerName + ": " + named(focused()))
            const back_ = focused()
            verify(within(back_, route.openerPage()), openerName + " with the keyboard is not on the page gone back to")
            verify(back_.visualFocus, "no ring on " + openerName + " after going back")
            // The next Tab goes on from the opener, as Qt's chain has it.
            const after = back_.nextItemInFocusChain(true)
            keyClick(Qt.Key_Tab)
            compare(focused(), after, "the next Tab after going back went to " + named(focused()) + ", not " + named(after))
        }

        function test_routes_data() {
            const rows = []
            for (const name of Object.keys(routes)) {
                for (const key of [["Space", Qt.Key_Space], ["Return", Qt.Key_Return]]) {
                    for (const back of ["Escape", "back button"])
                        rows.push({ tag: name + ", " + key[0] + ", " + back, route: name, key: key[1], back: back })
                }
            }
            return rows
        }
        function test_routes(data) {
            walk(routes[data.route], data.key, data.back)
        }

        // The user's own alert with an explanation opens scrolled to its end; the keyboard scrolls
        // it back to its top and through it, from the page and from its back button, but not
        // while typing in a text field.
        function test_keyboardScrollsALongPage() {
            showMain("Home")
            tryVerify(() => shown(main, "feedRow"), 15000, "Home did not load")
            tabTo("feedRow") // the first is the user's own: the feed of alerts sent comes first
            keyClick(Qt.Key_Space)
            tryVerify(() => named(homePage()) === "screen-alert" && findChild(homePage(), "alertDetail") !== null)
            const body = findChild(homePage(), "body")
            const end = () => Math.max(0, body.contentHeight - body.height)
            tryVerify(() => findChild(body, "explanationCard") && findChild(body, "explanationCard").visible, 15000,
                      "the explanation did not load")
            const line = 40
            tryVerify(() => end() > 3 * line, 5000, "the page is not long enough: " + body.contentHeight + " in " + body.height)
            tryVerify(() => Math.abs(body.contentY - end()) < 1, 5000, "the page did not open at its end: " + body.contentY)

            const page = body.height - line
            const steps = [
                { key: Qt.Key_Home, y: () => 0 },
                { key: Qt.Key_Down, y: () => line },
                { key: Qt.Key_PageDown, y: () => Math.min(end(), line + page) },
                { key: Qt.Key_Up, y: () => Math.min(end(), line + page) - line },
                { key: Qt.Key_End, y: end },
                { key: Qt.Key_PageUp, y: () => Math.max(0, end() - page) },
                { key: Qt.Key_End, y: end },
                { key: Qt.Key_Home, modifiers: Qt.ControlModifier, y: () => 0 },
                { key: Qt.Key_Up, y: () => 0 },
            ]
            const walkKeys = function(where) {
                for (const step of steps) {
                    keyClick(step.key, step.modifiers || Qt.NoModifier)
                    compare(body.contentY, step.y(), where + ": key " + step.key)
                }
            }
            walkKeys("the page")
            keyClick(Qt.Key_Tab)
            compare(named(focused()), "backButton")
            walkKeys("the back button")

            // In the explanation's text field the keys are the field's.
            keyClick(Qt.Key_End)
            tabTo("broadcastToggle")
            keyClick(Qt.Key_Space)
            const field = findChild(findChild(homePage(), "broadcastComposer"), "composerField")
            tryVerify(() => field.activeFocus)
            body.stopScrolling() // the screen's own scroll to the field
            const before = body.contentY
            for (const key of [Qt.Key_PageUp, Qt.Key_PageDown, Qt.Key_Up, Qt.Key_Home])
                keyClick(key)
            compare(body.contentY, before, "the page scrolled while typing")
        }

        // A step that ends leaves the keyboard on the control that starts it again, with its ring:
        // a reply sent with Return on a partner's alert, a name saved with Return.
        function test_theKeyboardStaysWhenAStepEnds() {
            showMain("Partners")
            tryVerify(() => shown(main, "monitoredRow"), 15000, "the partners did not load")
            tabTo("monitoredRow")
            keyClick(Qt.Key_Space)
            tryVerify(() => shown(partnersPage(), "activityRow"), 15000, "the partner's page did not load")
            tabTo("activityRow")
            keyClick(Qt.Key_Return)
            tryVerify(() => named(partnersPage()) === "page-alertConversation")
            tabTo("respondButton")
            keyClick(Qt.Key_Return)
            const field = findChild(partnersPage(), "composerField")
            tryVerify(() => field.activeFocus)
            for (const c of "ok")
                keyClick(c)
            keyClick(Qt.Key_Return)
            tryVerify(() => !shown(partnersPage(), "replyComposer"), 15000, "the reply was not sent")
            const respond = findChild(partnersPage(), "respondButton")
            tryVerify(() => respond.activeFocus, 5000, "the keyboard went to " + named(focused()))
            verify(respond.visualFocus)

            main.selectNavItem("Settings")
            tryCompare(main, "contentOpacity", 1)
            tryVerify(() => shown(screen(), "editName"), 15000, "Settings did not load")
            tabTo("editName")
            keyClick(Qt.Key_Space)
            const nameField = findChild(screen(), "nameField")
            tryVerify(() => nameField.activeFocus)
            keyClick(Qt.Key_End)
            keyClick("!")
            keyClick(Qt.Key_Return)
            const pencil = findChild(screen(), "editName")
            tryVerify(() => pencil.visible, 15000, "the name was not saved")
            tryVerify(() => pencil.activeFocus, 5000, "the keyboard went to " + named(focused()))
            verify(pencil.visualFocus, "no ring on the pencil")
        }

        // A sheet opened by a key has a control with the keyboard and its ring.
        function test_aSheetOpenedByAKey() {
            showMain("Settings")
            tryVerify(() => shown(screen(), "avatarButton"), 15000, "Settings did not load")
            tabTo("avatarButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => focused() && focused() !== findChild(screen(), "avatarButton"))
            const control = focused()
            verify(control.activeFocusOnTab, named(control) + " is no control")
            verify(control.visualFocus, "no ring on " + named(control))
            keyClick(Qt.Key_Escape)
            tryVerify(() => named(focused()) === "avatarButton")
        }

        // Home's "Set Up Blocklist" card switches to the Blocklist screen, which takes the keyboard.
        function test_homeStepCard_data() {
            return [{ tag: "Space", key: Qt.Key_Space }, { tag: "Return", key: Qt.Key_Return }]
        }
        function test_homeStepCard(data) {
            showMain("Home")
            tryVerify(() => shown(main, "step-setUpBlocklist"), 15000, "Home did not load")
            tabTo("step-setUpBlocklist")
            keyClick(data.key)
            tryCompare(main, "selection", "Blocklist")
            tryCompare(main, "contentOpacity", 1)
            const blocklist = screen()
            compare(named(blocklist), "screen-Blocklist")
            keyClick(Qt.Key_Tab)
            verify(within(focused(), blocklist), "the first Tab went to " + named(focused()))
        }
    }
}
