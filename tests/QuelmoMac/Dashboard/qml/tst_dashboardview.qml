import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Quelmo.Design
import Quelmo.Dashboard
import QuelmoTest.Accessibility
import "Fixtures.js" as F

// The home screen over a view model the tests set: which sections show in which state, what the
// steps and rows do, and the pages pushed over it with their ways back.
Item {
    id: harness
    // Tall enough that every section is on screen without scrolling.
    width: 800
    height: 1600

    property var switched: []
    property var chosen: []

    QtObject {
        id: proxy
        property bool isEnabled: true
        property string protectionStatus: "protected"
        property int toggles: 0
        function toggle() { toggles++ }
    }
    QtObject {
        id: filter
        property bool isEnabled: true
    }
    FakeDashboardViewModel { id: vm }

    Component {
        id: dashboardComponent
        MacDashboardView {
            objectName: "dashboard"
            viewModel: vm
            proxyManager: proxy
            contentFilterManager: filter
            onSwitchTab: item => harness.switched.push(item)
            onAlertChosen: item => harness.chosen.push(item)
        }
    }
    StackView {
        id: stack
        anchors.fill: parent
        initialItem: dashboardComponent
    }

    TestCase {
        name: "DashboardView"
        when: windowShown

        readonly property var home: stack.depth > 0 ? stack.get(0) : null

        function init() {
            stack.pop(null, StackView.Immediate)
            proxy.isEnabled = true
            proxy.protectionStatus = "protected"
            proxy.toggles = 0
            filter.isEnabled = true
            vm.isLoadingCore = false
            vm.isLoadingPartners = false
            vm.hasBlocklistRules = true
            vm.hasPartnerships = true
            vm.protectionSince = undefined
            vm.currentDevice = undefined
            vm.sentFeed = []
            vm.receivedFeed = []
            vm.partnerCards.clear()
            vm.partnerCards.append(F.card(1, "Alex Doe", { isProtected: true, activeRuleCount: 3 }))
            harness.switched = []
            harness.chosen = []
        }

        // Every visible item of that name under `item`.
        function visibleNamed(item, name) {
            let found = []
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (!child.visible)
                    continue
                if (child.objectName === name)
                    found.push(child)
                found = found.concat(visibleNamed(child, name))
            }
            return found
        }
        function shown(name) { return visibleNamed(home, name).length > 0 }
        // Clicks `item` once its layouts have settled and its scroller has brought it into the
        // window.
        function tap(item) {
            for (let p = item; p; p = p.parent)
                waitForItemPolished(p)
            for (let p = item.parent; p; p = p.parent) {
                if (p.contentItem !== undefined && p.contentY !== undefined && p.contentHeight !== undefined) {
                    const y = item.mapToItem(p.contentItem, 0, 0).y
                    p.contentY = Math.max(0, Math.min(y - 20, p.contentHeight - p.height))
                    break
                }
            }
            wait(0)
            mouseClick(item)
        }
        function one(item, name) {
            const found = visibleNamed(item, name)
            compare(found.length, 1, name)
            return found[0]
        }

        function test_theFeedsShowThreeRowsAndTheRestOnTheirPage_data() {
            return [
                { tag: "three", count: 3, seeAll: false },
                { tag: "four", count: 4, seeAll: true },
                { tag: "one", count: 1, seeAll: false },
            ]
        }
        function test_theFeedsShowThreeRowsAndTheRestOnTheirPage(data) {
            vm.sentFeed = F.feed(data.count, true)
            const section = one(home, "sentSection")
            const rows = visibleNamed(section, "feedRow")
            compare(rows.length, Math.min(data.count, 3))
            compare(visibleNamed(section, "feedDivider").length, rows.length - 1)
            compare(visibleNamed(section, "seeAll").length, data.seeAll ? 1 : 0)
            if (!data.seeAll)
                return

            const appears = vm.appears
            tap(visibleNamed(section, "seeAll")[0])
            compare(stack.depth, 2)
            const page = stack.currentItem
            compare(page.objectName, "page-allSentAlerts")
            compare(one(page, "pageTitle").text, "Notifications Sent to Partners")
            compare(visibleNamed(page, "feedRow").length, 4)
            compare(visibleNamed(page, "feedDivider").length, 3)
            // A row of the page opens its alert too.
            tap(visibleNamed(page, "feedRow")[3])
            compare(harness.chosen.length, 1)
            compare(harness.chosen[0].id, vm.sentFeed[3].id)

            keyClick(Qt.Key_Escape)
            compare(stack.depth, 1)
            compare(vm.appears, appears + 1)
        }

        // The mascot and the week strip stand in the middle of the column.
        function test_theHeroIsCentred() {
            vm.isLoadingCore = false
            for (const name of ["mascot", "weekStrip"]) {
                const item = one(home, name)
                waitForItemPolished(item.parent)
                const centre = item.mapToItem(home, item.width / 2, 0).x
                fuzzyCompare(centre, home.width / 2, 1, name)
            }
        }

        // Return opens what a focused row or link names; the page pushed over Home covers it, and
        // Home's endless motions stand still until it is shown again.
        function test_keysAndACoveredHome() {
            vm.sentFeed = F.feed(4, true)
            const seeAll = one(one(home, "sentSection"), "seeAll")
            const mascot = one(home, "mascot")
            verify(mascot.OnScreen.shown)
            seeAll.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(stack.depth, 2)
            tryVerify(() => !mascot.OnScreen.shown)
            keyClick(Qt.Key_Escape)
            compare(stack.depth, 1)
            tryVerify(() => mascot.OnScreen.shown)
        }

        function test_aWholeFeedPageThatEmptiesStaysOpen() {
            vm.receivedFeed = F.feed(5, false)
            tap(one(one(home, "receivedSection"), "seeAll"))
            const page = stack.currentItem
            compare(page.objectName, "page-allReceivedAlerts")
            compare(one(page, "pageTitle").text, "Notifications From Partners")
            compare(visibleNamed(page, "feedRow").length, 5)
            vm.receivedFeed = []
            compare(stack.currentItem, page)
            verify(one(page, "noActivity"))
            compare(visibleNamed(page, "feedRow").length, 0)
        }

        function test_aRowOpensItsAlert() {
            vm.receivedFeed = F.feed(2, false)
            tap(visibleNamed(one(home, "receivedSection"), "feedRow")[1])
            compare(harness.chosen.length, 1)
            compare(harness.chosen[0].actorName, "Maya")
            compare(harness.chosen[0].id, vm.receivedFeed[1].id)
        }

        function test_gettingStartedShowsTheOpenSteps_data() {
            return [
                { tag: "all done", proxy: true, filter: true, partners: 1, rules: true, steps: [] },
                { tag: "filter off", proxy: true, filter: false, partners: 1, rules: true, steps: ["step-enableProtection"] },
                { tag: "new user", proxy: false, filter: false, partners: 0, rules: false,
                  steps: ["step-enableProtection", "step-addPartner", "step-setUpBlocklist"] },
                { tag: "no partner", proxy: true, filter: true, partners: 0, rules: true, steps: ["step-addPartner"] },
                { tag: "no rules", proxy: true, filter: true, partners: 1, rules: false, steps: ["step-setUpBlocklist"] },
                { tag: "still loading", proxy: false, filter: false, partners: 0, rules: false, loading: true, steps: [] },
            ]
        }
        function test_gettingStartedShowsTheOpenSteps(data) {
            proxy.isEnabled = data.proxy
            filter.isEnabled = data.filter
            if (data.partners === 0)
                vm.partnerCards.clear()
            vm.hasBlocklistRules = data.rules
            vm.isLoadingCore = !!data.loading
            compare(shown("gettingStarted"), data.steps.length > 0)
            for (const step of ["step-enableProtection", "step-addPartner", "step-setUpBlocklist"])
                compare(shown(step), data.steps.indexOf(step) >= 0, step)
        }

        function test_theStepsLeadOn() {
            proxy.isEnabled = false
            vm.partnerCards.clear()
            vm.hasBlocklistRules = false
            tap(one(home, "step-enableProtection"))
            compare(proxy.toggles, 1)
            tap(one(home, "step-addPartner"))
            tap(one(home, "step-setUpBlocklist"))
            compare(harness.switched, ["Partners", "Blocklist"])
            compare(stack.depth, 1)
            // Switched on elsewhere: the step goes by itself.
            proxy.isEnabled = true
            verify(!shown("step-enableProtection"))
        }

        function test_statusLineAndHero() {
            vm.protectionSince = F.minutesAgo(125)
            vm.currentDevice = { tunnelConnected: true, lastSeen: F.minutesAgo(5) }
            compare(one(home, "statusText").text, "Protected")
            verify(Qt.colorEqual(one(home, "statusText").color, Theme.accent))
            compare(one(home, "durationText").text, "2H 5MIN")
            verify(!shown("lastActive"))
            verify(shown("weekStrip"))

            // The proxy on and the filter off is not protected.
            filter.isEnabled = false
            compare(one(home, "statusText").text, "Unprotected")
            verify(Qt.colorEqual(one(home, "statusText").color, Theme.danger))
            verify(!shown("durationRow"))
            compare(one(home, "lastActive").text, "Last active 5 minutes ago")
            vm.currentDevice = { tunnelConnected: false }
            verify(!shown("lastActive"))

            // Switched on, but the machine's DNS does not reach the proxy: not protected either.
            filter.isEnabled = true
            proxy.protectionStatus = "notRunning"
            compare(one(home, "statusText").text, "Unprotected")
            verify(!shown("step-enableProtection"))
            proxy.protectionStatus = "protected"

            // Protected without a known start: no duration line.
            vm.protectionSince = undefined
            verify(!shown("durationRow"))
            verify(shown("mascot"))
        }

        function test_loadingStates() {
            vm.sentFeed = F.feed(2, true)
            vm.isLoadingCore = true
            vm.isLoadingPartners = true
            verify(shown("activitySpinner"))
            verify(!shown("activity"))
            verify(!shown("weekStrip"))
            verify(!shown("partnersSpinner"))
            // The cards of the last load stay while both load.
            verify(shown("partnersSection"))
            verify(one(home, "refreshButton").isLoading)

            vm.isLoadingCore = false
            verify(!shown("activitySpinner"))
            verify(shown("sentSection"))
            verify(shown("partnersSpinner"))
            verify(!shown("partnersSection"))

            vm.isLoadingPartners = false
            verify(!shown("partnersSpinner"))
            verify(shown("partnersSection"))
            verify(!one(home, "refreshButton").isLoading)
            tap(one(home, "refreshButton"))
            compare(vm.refreshes, 1)
        }

        function test_theActivityArea() {
            verify(shown("activityEmpty"))
            verify(!shown("sentSection") && !shown("receivedSection"))
            // Own alerts but nobody to send them to, and nothing received: neither a feed nor the
            // empty text.
            vm.sentFeed = F.feed(2, true)
            vm.hasPartnerships = false
            verify(!shown("activityEmpty"))
            verify(!shown("sentSection"))
            vm.hasPartnerships = true
            verify(shown("sentSection"))
            vm.receivedFeed = F.feed(1, false)
            verify(shown("receivedSection"))
        }

        function test_partnerCardsAndTheirPages() {
            vm.partnerCards.append(F.card(2, "Bea", undefined))
            compare(visibleNamed(home, "partnerCard").length, 2)
            compare(one(home, "partnerCount").text, "2")
            vm.partnerCards.clear()
            verify(!shown("partnersSection"))
            vm.partnerCards.append(F.card(1, "Alex Doe", { isProtected: true }))

            const leaves = vm.leaves
            tap(visibleNamed(home, "partnerCard")[0])
            compare(vm.leaves, leaves + 1)
            const dashboard = stack.currentItem
            compare(dashboard.objectName, "page-partnerDashboard")
            compare(dashboard.partnership.name, "Alex Doe")

            // The partner's blocklist and back to the same partner's dashboard.
            home.openPartnerBlocklist(dashboard.partnership.protectedId)
            compare(stack.currentItem.objectName, "page-partnerBlocklist")
            tap(one(stack.currentItem, "backButton"))
            compare(stack.currentItem, dashboard)

            // Their history, back to their dashboard; then the dashboard back home, by Escape.
            home.openPartnerHistory(dashboard.partnership)
            tap(one(stack.currentItem, "backButton"))
            compare(stack.currentItem, dashboard)
            keyClick(Qt.Key_Escape)
            compare(stack.depth, 1)

            // Filters of a partnership that ended meanwhile: back leads home.
            tap(visibleNamed(home, "partnerCard")[0])
            home.openPartnerFilters("BBBBBBBB-0000-4000-8000-000000000001")
            vm.partnerCards.clear()
            tap(one(stack.currentItem, "backButton"))
            compare(stack.depth, 1)
        }
    }

    // Home at the window's height, where the feeds lie below the fold.
    Component {
        id: shortHome
        MacDashboardView {
            width: 600
            height: 480
            viewModel: vm
            proxyManager: proxy
            contentFilterManager: filter
        }
    }

    TestCase {
        name: "DashboardKeyboard"
        when: windowShown

        // Tab walks every control of Home; each one that takes the focus is scrolled into view,
        // rows below the fold included.
        function test_tabScrollsTheFocusedControlIntoView() {
            vm.isLoadingCore = false
            vm.isLoadingPartners = false
            vm.hasBlocklistRules = false
            vm.hasPartnerships = true
            vm.sentFeed = F.feed(3, true)
            vm.receivedFeed = F.feed(3, false)
            const home = createTemporaryObject(shortHome, harness)
            const scroller = findChild(home, "homeScroller")
            waitForItemPolished(scroller.contentItem.children[0])
            verify(scroller.contentHeight > scroller.height + 200)
            home.forceActiveFocus()
            let belowTheFold = 0
            const seen = []
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab)
                const item = harness.Window.activeFocusItem
                if (!item || seen.indexOf(item) >= 0)
                    break
                seen.push(item)
                let inside = item
                while (inside && inside !== scroller.contentItem)
                    inside = inside.parent
                if (!inside)
                    continue
                if (item.mapToItem(scroller.contentItem, 0, 0).y > scroller.height)
                    ++belowTheFold
                const top = item.mapToItem(scroller, 0, 0).y
                verify(top >= -0.5 && top + item.height <= scroller.height + 0.5,
                       item.objectName + " at " + top + " inside a view of " + scroller.height)
            }
            verify(belowTheFold >= 3, "rows below the fold reached: " + belowTheFold)
        }
        function cleanup() { stack.pop(null, StackView.Immediate) }

        // Every control of Home and of its whole-feed page, reached by Tab, has a name a screen
        // reader says, is in the accessibility tree, and shows its ring whole inside its scroller.
        function test_everyControlIsNamedAndRingedInView_data() {
            return [{ tag: "home" }, { tag: "whole feed", page: "sentSection" }]
        }
        function test_everyControlIsNamedAndRingedInView(data) {
            vm.hasBlocklistRules = false
            vm.sentFeed = F.feed(6, true)
            vm.receivedFeed = F.feed(3, false)
            // A page is pushed on the stack around Home; Home alone is short enough to scroll.
            const home = data.page ? stack.get(0) : createTemporaryObject(shortHome, harness)
            const scroller = findChild(home, "homeScroller")
            waitForItemPolished(scroller.contentItem.children[0])
            home.forceActiveFocus()
            if (data.page) {
                findChild(findChild(home, data.page), "seeAll").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Space)
                tryCompare(stack, "depth", 2)
            }
            const seen = []
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab)
                const item = harness.Window.activeFocusItem
                if (!item || seen.indexOf(item) >= 0)
                    break
                seen.push(item)
                const what = (item.objectName || String(item)) + " (Tab " + (i + 1) + ")"
                verify(AccessibleTree.name(item).length > 0, what + " has no name")
                verify(AccessibleTree.listed(item), what + " is not in the accessibility tree")
                const ring = findChild(item, "focusRing")
                verify(ring && ring.visible, what + " shows no ring")
                let view = item.parent
                while (view && !(view instanceof Flickable))
                    view = view.parent
                if (!view)
                    continue
                const box = ring.mapToItem(view, 0, 0, ring.width, ring.height)
                verify(box.y >= -0.5 && box.y + box.height <= view.height + 0.5,
                       what + ": its ring at " + box.y + ".." + (box.y + box.height) + " is cut by a view of " + view.height)
            }
            verify(seen.length > (data.page ? 6 : 8), "controls reached: " + seen.length)
        }
    }
}
