import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Partners

// The partners screen: what the list shows in each state, the routes between its pages, the
// accept-invite sheet and the copy mark.
Item {
    id: testRoot
    width: 600
    height: 560

    FakePartnersViewModel { id: fakeModel }

    Loader {
        id: loader
        anchors.fill: parent
        active: false
        sourceComponent: MacPartnersView { viewModel: fakeModel }
    }
    readonly property var screen: loader.item

    TestCase {
        name: "MacPartnersView"
        when: windowShown

        function child(name) { return findChild(testRoot.screen, name) }
        function visibleChildren(parent, name) {
            const found = []
            const walk = item => {
                const children = item.children || []
                for (let i = 0; i < children.length; ++i) {
                    const c = children[i]
                    if (c.objectName === name && c.visible)
                        found.push(c)
                    walk(c)
                }
            }
            walk(parent)
            return found
        }

        function partner(id, name, extra) {
            return Object.assign({ partnershipId: id, protectedId: "P-" + id, name: name, initials: name.slice(0, 2).toUpperCase(),
                                   avatarId: "", status: "active", role: "partner", isActive: true, hasSummary: false }, extra || {})
        }

        function init() {
            fakeModel.monitored.clear()
            fakeModel.monitorsYou.clear()
            fakeModel.isLoading = false
            fakeModel.errorMessage = ""
            fakeModel.accountabilityCode = ""
            fakeModel.sharing.sharingLoaded = false
            loader.active = false
            fakeModel.calls = []
            fakeModel.copied = []
            loader.active = true
        }

        function test_emptyList() {
            verify(child("noPartnerships").visible)
            verify(!child("monitoredSection").visible)
            verify(!child("inviteCodeCard").visible)
            verify(child("acceptInviteButton").visible)
            verify(!child("sharingSection").visible)
            compare(fakeModel.calls, ["appear"])
        }

        function test_loadingReplacesOnlyThePartnerArea() {
            fakeModel.monitored.append(partner("a", "Ann"))
            fakeModel.accountabilityCode = "ABC234"
            fakeModel.sharing.sharingLoaded = true
            fakeModel.errorMessage = "Service unavailable"
            fakeModel.isLoading = true
            verify(child("partnersSpinner").visible)
            verify(!child("monitoredSection").visible)
            verify(!child("noPartnerships").visible)
            verify(child("inviteCodeCard").visible)
            verify(child("acceptInviteButton").visible)
            verify(child("sharingSection").visible)
            verify(child("listError").visible)
        }

        function test_sectionsRowsAndDividers_data() {
            return [ { tag: "three watched", watched: 3, dividers: 2 }, { tag: "one watched", watched: 1, dividers: 0 },
                     { tag: "only watchers", watched: 0, dividers: 0 } ]
        }
        function test_sectionsRowsAndDividers(data) {
            for (let i = 0; i < data.watched; ++i)
                fakeModel.monitored.append(partner("w" + i, "Watched " + i))
            fakeModel.monitorsYou.append(partner("m", "Watcher", { role: "protected" }))
            compare(visibleChildren(testRoot.screen, "monitoredRow").length, data.watched)
            compare(visibleChildren(testRoot.screen, "rowDivider").length, data.dividers)
            compare(child("monitoredSection").visible, data.watched > 0)
            verify(child("monitorsYouSection").visible)
            compare(visibleChildren(testRoot.screen, "monitorsYouRow").length, 1)
        }

        function test_statsLine() {
            const since = new Date(Date.now() - 90 * 1000)
            fakeModel.monitored.append(partner("a", "Ann", { hasSummary: true, isProtected: true, protectionSince: since,
                                                           activeRuleCount: 3, activeServiceCount: 2 }))
            fakeModel.monitored.append(partner("b", "Bea", { hasSummary: true, isProtected: false, protectionSince: since,
                                                           activeRuleCount: 3, activeServiceCount: 2 }))
            const lines = visibleChildren(testRoot.screen, "statsLine")
            compare(lines.length, 2)
            compare(findChild(lines[0], "statsTime").text, "🔥 1 MIN")
            verify(findChild(lines[0], "statsTime").visible)
            verify(!findChild(lines[1], "statsTime").visible)
            compare(findChild(lines[1], "statsCounts").text, "3 RULES")
            // Said in words, each fact once.
            const rows = visibleChildren(testRoot.screen, "monitoredRow")
            compare(rows[0].Accessible.description, "protected for 1 minute, 3 rules, 2 services")
            compare(rows[1].Accessible.description, "protected, 3 rules, 2 services")
        }

        function test_inviteCodeShownAsStoredAndCopied() {
            fakeModel.accountabilityCode = "abC234"
            compare(child("inviteCode").text, "abC234")
            mouseClick(child("copyCodeButton"))
            compare(fakeModel.copied, ["abC234"])
            compare(child("copyCodeIcon").name, "checkmark")
            // A second copy a second later does not put the first reset off.
            wait(1000)
            mouseClick(child("copyCodeButton"))
            wait(650)
            compare(child("copyCodeIcon").name, "doc.on.doc")
        }

        function test_routes() {
            fakeModel.monitored.append(partner("a", "Ann"))
            fakeModel.monitorsYou.append(partner("b", "Bob", { role: "protected" }))
            mouseClick(visibleChildren(testRoot.screen, "monitorsYouRow")[0])
            compare(testRoot.screen.route.page, "dashboard")
            compare(testRoot.screen.route.partnership.name, "Bob")
            compare(fakeModel.calls, ["appear", "leave"])

            // Back from a partner's blocklist: the dashboard it came from, or the list once gone.
            testRoot.screen.show({ page: "partnerBlocklist", userId: "P-b", partnership: testRoot.screen.route.partnership })
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "dashboard")
            compare(testRoot.screen.route.partnership.partnershipId, "b")
            testRoot.screen.show({ page: "partnerFilters", userId: "P-b", partnership: testRoot.screen.route.partnership })
            fakeModel.monitorsYou.clear()
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "list")

            // An alert opened from a history goes back to that history; the view model decides by
            // the whole item which screen opens.
            const ann = fakeModel.partnershipEntry("a")
            testRoot.screen.show({ page: "partnerHistory", partnership: ann })
            testRoot.screen.openAlert({ actorName: "You", alert: { userId: "ME" } }, ann)
            compare(testRoot.screen.route.page, "alertDetail")
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "partnerHistory")
            testRoot.screen.openAlert({ actorName: "You", alert: { userId: "ANN" } }, ann)
            compare(testRoot.screen.route.page, "alertConversation")
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "partnerHistory")

            // Coming back to the list runs the appearance load again.
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "dashboard")
            testRoot.screen.back()
            compare(testRoot.screen.route.page, "list")
            compare(fakeModel.calls, ["appear", "leave", "appear", "leave", "appear"])
        }

        function test_acceptSheetOpensEmptyEachTime() {
            mouseClick(child("acceptInviteButton"))
            verify(testRoot.screen.showingAcceptSheet)
            const sheet = child("acceptInviteSheet")
            tryVerify(() => sheet.opened)
            const view = () => findChild(sheet.contentItem, "acceptInviteView")
            view().inviteCode = "ABC"
            mouseClick(findChild(view(), "cancelButton"))
            verify(!testRoot.screen.showingAcceptSheet)
            tryVerify(() => !sheet.visible)
            testRoot.screen.showingAcceptSheet = true
            tryVerify(() => sheet.opened)
            compare(view().inviteCode, "")
            testRoot.screen.showingAcceptSheet = false
            // Presenting the sheet does not run the list's load again.
            compare(fakeModel.calls, ["appear"])
        }

        // A refused add's message shows in the sheet only, never on the list page under it, and
        // is gone once the sheet closes, however it closes, and when it opens again.
        function test_anAddsMessageStaysInTheSheet_data() {
            return [ { tag: "Cancel", close: sheet => mouseClick(findChild(sheet.contentItem, "cancelButton")) },
                     { tag: "Escape", close: sheet => keyClick(Qt.Key_Escape) },
                     { tag: "presenter", close: sheet => testRoot.screen.showingAcceptSheet = false } ]
        }
        function test_anAddsMessageStaysInTheSheet(data) {
            testRoot.screen.showingAcceptSheet = true
            const sheet = child("acceptInviteSheet")
            tryVerify(() => sheet.opened)
            const sheetError = () => findChild(sheet.contentItem, "sheetError")
            fakeModel.inviteError = "You can't add yourself."
            tryVerify(() => sheetError().visible)
            verify(!child("listError").visible)
            data.close(sheet)
            tryVerify(() => !sheet.visible)
            compare(fakeModel.inviteError, "")
            verify(!child("listError").visible)
            // A message left from an add that ended after the close does not greet the next one.
            fakeModel.inviteError = "Invalid code."
            testRoot.screen.showingAcceptSheet = true
            tryVerify(() => sheet.opened)
            verify(!sheetError().visible)
            testRoot.screen.showingAcceptSheet = false
            tryVerify(() => !sheet.visible)
        }

        // Opened from the keyboard, the sheet takes the typing; Escape closes it and the focus,
        // with its ring, goes back to the button that opened it.
        function test_acceptSheetByKeyboard() {
            const opener = child("acceptInviteButton")
            opener.forceActiveFocus(Qt.TabFocusReason)
            verify(findChild(opener, "focusRing").visible)
            keyClick(Qt.Key_Return)
            const sheet = child("acceptInviteSheet")
            tryVerify(() => sheet.opened)
            const field = findChild(sheet.contentItem, "codeField")
            tryVerify(() => field.activeFocus)
            keyClick(Qt.Key_A)
            compare(findChild(sheet.contentItem, "acceptInviteView").inviteCode, "A")
            keyClick(Qt.Key_Escape)
            tryVerify(() => !sheet.visible)
            verify(!testRoot.screen.showingAcceptSheet)
            verify(opener.activeFocus)
            verify(findChild(opener, "focusRing").visible)
            // Closed by its own Cancel, it hands the focus back as well.
            keyClick(Qt.Key_Space)
            tryVerify(() => sheet.opened)
            mouseClick(findChild(sheet.contentItem, "cancelButton"))
            tryVerify(() => !sheet.visible)
            verify(opener.activeFocus)
        }

        function test_sharingSwitchesFollowTheStoredValue() {
            fakeModel.sharing.sharingLoaded = true
            const row = child("shareProtectionRow")
            mouseClick(findChild(row, "rowToggle"))
            verify(!fakeModel.sharing.shareProtectionAlerts)
            // A failed save puts the value back; the switch shows it.
            fakeModel.sharing.shareProtectionAlerts = true
            verify(row.isOn)
            fakeModel.sharing.canEdit = false
            verify(!row.enabled)
            fakeModel.sharing.errorMessage = "Your sharing choices couldn't be loaded: offline"
            verify(child("sharingError").visible)
            fakeModel.sharing.canEdit = true
            fakeModel.sharing.errorMessage = ""
        }
    }
}
