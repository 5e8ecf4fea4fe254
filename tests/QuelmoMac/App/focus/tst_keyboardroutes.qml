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

        // `item` lies whole inside the window and inside every clipping item around it.
        function inView(item) {
            for (let around = item.parent; around; around = around.parent) {
                if (around !== root && !around.clip)
                    continue
                const box = item.mapToItem(around, 0, 0, item.width, item.height)
                if (box.y < -0.5 || box.x < -0.5 || box.y + box.height > around.height + 0.5 || box.x + box.width > around.width + 0.5)
                    return false
            }
            return true
        }

        // A shown item named `name` inside `container` (findChild gives the first, shown or not).
        function visibleNamed(container, name) {
            for (let i = 0; i < container.children.length; ++i) {
                const child = container.children[i]
                if (!child.visible)
                    continue
                if (child.objectName === name)
                    return child
                const inner = visibleNamed(child, name)
                if (inner)
                    return inner
            }
            return null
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

        // Opens the page of `route` from its opener with `opener` (a key), checks that the page
        // gives the keyboard to its back button, ringed, goes back by `back` and checks that the
        // opener has the keyboard with its ring, and that the next Tab goes on from there.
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
            compare(named(focused()), "backButton", "the control the page opened on")
            verify(within(focused(), page), "the back button focused is not the opened page's")
            verify(focused().visualFocus, "no ring on the back button of the page opened")

            if (back === "Escape from the sidebar") {
                for (let i = 0; i < 20 && !named(focused()).startsWith("nav-"); ++i)
                    keyClick(Qt.Key_Backtab)
                verify(within(focused(), findChild(main, "sidebar")), "Backtab never reached the sidebar")
            }
            if (back.startsWith("Escape"))
                keyClick(Qt.Key_Escape)
            else
                keyClick(Qt.Key_Space) // the back button, which the page opened on
            tryVerify(() => route.openerPage() !== page && focused() && named(focused()) === openerName, 15000,
                      "the keyboard did not come back to " + openerName + ": " + named(focused()))
            const back_ = focused()
            verify(within(back_, route.openerPage()), openerName + " with the keyboard is not on the page gone back to")
            verify(back_.visualFocus, "no ring on " + openerName + " after going back")
            tryVerify(() => inView(back_), 5000, openerName + " is out of sight after going back")
            // The next Tab goes on from the opener, as Qt's chain has it.
            const after = back_.nextItemInFocusChain(true)
            keyClick(Qt.Key_Tab)
            compare(focused(), after, "the next Tab after going back went to " + named(focused()) + ", not " + named(after))
        }

        function test_routes_data() {
            const rows = []
            for (const name of Object.keys(routes)) {
                for (const key of [["Space", Qt.Key_Space], ["Return", Qt.Key_Return]]) {
                    for (const back of ["Escape", "back button", "Escape from the sidebar"])
                        rows.push({ tag: name + ", " + key[0] + ", " + back, route: name, key: key[1], back: back })
                }
            }
            return rows
        }
        function test_routes(data) {
            walk(routes[data.route], data.key, data.back)
        }

        // Down a path of pages opened by key, then back by Escape: each step back lands on the page
        // the last one was opened from, with the keyboard on its opener, ringed and in sight.
        function test_backAtDepth_data() {
            return [
                { tag: "Home card, activity, alert", destination: "Home", openers: ["partnerCard", "activityRow"] },
                { tag: "Home card, history, alert", destination: "Home", openers: ["partnerCard", "seeAll", "historyRow"] },
                { tag: "Home SEE ALL, alert", destination: "Home", openers: ["seeAll", "feedRow"] },
                { tag: "Partners history, alert", destination: "Partners", openers: ["monitoredRow", "seeAll", "historyRow"] },
            ]
        }
        function test_backAtDepth(data) {
            showMain(data.destination)
            const page = () => data.destination === "Home" ? homePage() : partnersPage()
            tryVerify(() => page() && visibleNamed(page(), data.openers[0]), 15000, "the screen did not load")
            const trail = []
            for (const name of data.openers) {
                tryVerify(() => visibleNamed(page(), name), 15000, name + " did not show")
                tabTo(name)
                const from = named(page())
                trail.push({ page: from, opener: name })
                keyClick(Qt.Key_Return)
                tryVerify(() => named(page()) !== from, 15000, name + " opened nothing")
            }
            while (trail.length > 0) {
                const step = trail.pop()
                keyClick(Qt.Key_Escape)
                tryVerify(() => named(page()) === step.page, 15000,
                          "back did not reach the page " + step.opener + " was on: " + named(page()))
                tryVerify(() => named(focused()) === step.opener, 15000,
                          "the keyboard is not on " + step.opener + " but on " + named(focused()))
                verify(within(focused(), page()))
                verify(focused().visualFocus, "no ring on " + step.opener)
                tryVerify(() => inView(focused()), 5000, step.opener + " is out of sight")
            }
        }

        // The pages with a part that opens over a field, reached by key: each gives the page's getter.
        readonly property var editPages: ({
            "conversation": () => {
                showMain("Partners")
                tryVerify(() => shown(main, "monitoredRow"), 15000, "the partners did not load")
                tabTo("monitoredRow")
                keyClick(Qt.Key_Space)
                tryVerify(() => shown(partnersPage(), "activityRow"), 15000, "the partner's page did not load")
                tabTo("activityRow")
                keyClick(Qt.Key_Return)
                tryVerify(() => named(partnersPage()) === "page-alertConversation")
                return partnersPage
            },
            "own alert": () => {
                showMain("Home")
                tryVerify(() => shown(main, "feedRow"), 15000, "Home did not load")
                tabTo("feedRow") // the user's own comes first
                keyClick(Qt.Key_Space)
                tryVerify(() => named(homePage()) === "screen-alert" && findChild(homePage(), "alertDetail") !== null)
                // Its controls come with its load.
                tryVerify(() => shown(homePage(), "broadcastToggle"), 15000, "the alert did not load")
                return homePage
            },
            "Settings": () => {
                showMain("Settings")
                tryVerify(() => shown(screen(), "editName"), 15000, "Settings did not load")
                return screen
            },
        })

        // Escape closes the part of the page that is open (a reply box, a name being edited), with
        // or without a draft in it, and not the page; the keyboard is back on the control that
        // opened it, ringed. CANCEL by key does the same.
        function test_escapeClosesTheInnermost_data() {
            return [
                { tag: "reply, empty", page: "conversation", opener: "respondButton", field: "composerField", text: "" },
                { tag: "reply, draft", page: "conversation", opener: "respondButton", field: "composerField", text: "draft" },
                { tag: "reply, CANCEL", page: "conversation", opener: "respondButton", field: "composerField", text: "draft",
                  closer: "cancelButton" },
                { tag: "explanation, draft", page: "own alert", opener: "broadcastToggle", field: "composerField", text: "draft" },
                { tag: "name, draft", page: "Settings", opener: "editName", field: "nameField", text: "x", kept: "nameText" },
            ]
        }
        function test_escapeClosesTheInnermost(data) {
            const page = editPages[data.page]()
            const pageName = named(page())
            tabTo(data.opener)
            keyClick(Qt.Key_Return)
            tryVerify(() => named(focused()) === data.field, 5000, "the field did not take the keyboard: " + named(focused()))
            const field = focused()
            const keptText = data.kept ? findChild(page(), data.kept).text : ""
            for (const c of data.text)
                keyClick(c)
            if (data.closer) {
                tabTo(data.closer)
                keyClick(Qt.Key_Return)
            } else {
                keyClick(Qt.Key_Escape)
            }
            tryVerify(() => !field.visible, 5000, "the field is still open")
            compare(named(page()), pageName, "the page was left")
            tryVerify(() => named(focused()) === data.opener, 5000, "the keyboard is on " + named(focused()))
            verify(focused().visualFocus, "no ring on " + data.opener)
            if (data.kept)
                compare(findChild(page(), data.kept).text, keptText, "the edit was kept")
        }

        // The device renamed by key (Return in its field, or Save): its rename button, built anew
        // with the list, has the keyboard again, with its ring.
        function test_renamingTheDeviceKeepsTheKeyboard_data() {
            return [{ tag: "Return", save: null, name: "Desk A" }, { tag: "Save", save: "alertConfirm", name: "Desk B" }]
        }
        function test_renamingTheDeviceKeepsTheKeyboard(data) {
            showMain("Settings")
            tryVerify(() => visibleNamed(screen(), "renameDevice"), 15000, "the devices did not load")
            tabTo("renameDevice")
            keyClick(Qt.Key_Return)
            tryVerify(() => named(focused()) === "alertField")
            keyClick(Qt.Key_A, Qt.ControlModifier)
            for (const c of data.name)
                keyClick(c)
            if (data.save)
                tabTo(data.save)
            keyClick(Qt.Key_Return)
            tryVerify(() => visibleNamed(screen(), "deviceName") && visibleNamed(screen(), "deviceName").fullText === data.name,
                      15000, "the device was not renamed")
            tryVerify(() => named(focused()) === "renameDevice", 5000, "the keyboard is on " + named(focused()))
            verify(focused().visualFocus, "no ring on the rename button")
        }

        // Removing a row by key: the keyboard goes to the next row's remove button, else the
        // previous one's, else the list's add control.
        function test_removingARowHandsOnTheKeyboard() {
            showMain("Blocklist")
            const blocklist = screen()
            for (const domain of ["one.example", "two.example", "three.example"])
                main.viewModel.startAddRule(domain)
            tryVerify(() => shown(blocklist, "domainRow-three.example") && shown(blocklist, "domainRow-one.example"), 15000,
                      "the rules were not added")
            const trash = domain => findChild(findChild(blocklist, "domainRow-" + domain), "removeButton")
            const steps = [
                { remove: "three.example", then: () => trash("two.example") },
                { remove: "one.example", then: () => trash("two.example") },
                { remove: "two.example", then: () => findChild(blocklist, "addDOMAIN") },
            ]
            for (const step of steps) {
                const button = trash(step.remove)
                button.forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Return)
                tryVerify(() => !shown(blocklist, "domainRow-" + step.remove), 15000, step.remove + " was not removed")
                const expected = step.then()
                tryVerify(() => focused() === expected, 5000,
                          "after removing " + step.remove + " the keyboard is on " + named(focused()))
                verify(expected.visualFocus, "no ring after removing " + step.remove)
            }
        }

        // The user's own alert with an explanation opens scrolled to its end, with the keyboard on
        // its back button; the keyboard scrolls it back to its top and through it from there, but
        // not while typing in a text field.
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
            // The page stays put while the keys are the field's.
            const scroller = findChild(screen(), "settingsScroll").contentItem
            const top = scroller.contentY
            for (const key of [Qt.Key_Down, Qt.Key_PageDown, Qt.Key_Up, Qt.Key_End])
                keyClick(key)
            compare(scroller.contentY, top, "the page scrolled while typing a name")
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
