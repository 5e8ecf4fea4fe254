import QtQuick
import QtTest
import Quelmo.Alerts
import Quelmo.Blocklist
import Quelmo.Design
import Quelmo.Onboarding
import Quelmo.Partners
import Quelmo.Settings

// Tab through the screens as a person with the keyboard alone: every control that takes the
// focus shows the ring, drawn whole inside the window (no card, scroller or edge cuts it off).
// The partners screen and the pages it opens run over the stand-in (see tst_keyboardfocus.cpp).
Item {
    id: root
    width: 800
    height: 560

    Loader {
        id: partnersLoader
        anchors.fill: parent
        active: false
        sourceComponent: MacPartnersView {}
    }
    readonly property var partners: partnersLoader.item

    Loader {
        id: explainerLoader
        anchors.fill: parent
        active: false
        sourceComponent: MacExplainerView {}
    }

    TestCase {
        name: "KeyboardFocus"
        when: windowShown

        function cleanup() {
            partnersLoader.active = false
            explainerLoader.active = false
        }

        function focused() { return root.Window.activeFocusItem }

        function named(item) {
            return item ? (item.objectName || item.toString()) : "nothing"
        }

        // The ring drawn for `item`: inside it, or inside the box around it (a text field's).
        function ringOf(item) {
            for (let around = item; around; around = around.parent) {
                for (let i = 0; i < around.children.length; ++i) {
                    const child = around.children[i]
                    if (child.objectName === "focusRing" && child.target === item)
                        return child
                }
            }
            return null
        }

        function near(color, expected) {
            return Math.abs(color.r - expected.r) < 0.08 && Math.abs(color.g - expected.g) < 0.08
                && Math.abs(color.b - expected.b) < 0.08
        }

        // The focused item's ring is shown at full strength, lies inside the window and inside
        // every item that clips it, and its four sides are on screen in the accent colour.
        function verifyRing(item) {
            const what = named(item)
            const ring = ringOf(item)
            verify(ring, "no ring for " + what)
            verify(ring.visible, "no ring shown on " + what)
            let strength = 1
            for (let up = ring; up; up = up.parent)
                strength *= up.opacity
            verify(strength > 0.99, "the ring on " + what + " is faded: " + strength)
            // Grabbed first: the grab lays out what was waiting to be.
            const image = grabImage(root.Window.window.contentItem) // popups too
            const box = ring.mapToItem(null, 0, 0, ring.width, ring.height)
            verify(box.x >= 0 && box.y >= 0 && box.x + box.width <= root.width && box.y + box.height <= root.height,
                   "the ring on " + what + " leaves the window: " + JSON.stringify(box))
            for (let up = ring.parent; up; up = up.parent) {
                if (!up.clip)
                    continue
                const clip = up.mapToItem(null, 0, 0, up.width, up.height)
                verify(box.x >= clip.x - 0.5 && box.y >= clip.y - 0.5 && box.x + box.width <= clip.x + clip.width + 0.5
                       && box.y + box.height <= clip.y + clip.height + 0.5,
                       "the ring on " + what + " is cut off by " + named(up))
            }
            // The middle of each side of the 2-point line.
            const sides = [[box.x + box.width / 2, box.y + 1], [box.x + box.width / 2, box.y + box.height - 1],
                           [box.x + 1, box.y + box.height / 2], [box.x + box.width - 1, box.y + box.height / 2]]
            for (const [x, y] of sides) {
                const pixel = image.pixel(Math.floor(x), Math.floor(y))
                verify(near(pixel, Theme.accent), "the ring on " + what + " is not drawn at " + Math.floor(x) + "," + Math.floor(y)
                       + ": " + pixel)
            }
        }

        // Tab from the focus there is until it comes round; each control's ring is checked. The
        // names of the controls reached, in order.
        function tabRound() {
            const seen = []
            const names = []
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab)
                const item = focused()
                if (seen.indexOf(item) >= 0)
                    break
                seen.push(item)
                names.push(named(item))
                verifyRing(item)
            }
            return names
        }

        function tabTo(name) {
            for (let i = 0; i < 60; ++i) {
                if (focused() && focused().objectName === name)
                    return focused()
                keyClick(Qt.Key_Tab)
            }
            fail("Tab never reached " + name)
        }

        function showPartners() {
            partnersLoader.active = true
            tryVerify(() => findChild(partners, "monitoredRow") !== null, 10000, "the partner list did not load")
            mouseClick(root, 1, 1) // the pointer's was the last input, as when the window opens
            partners.forceActiveFocus()
        }

        function verifyContains(names, expected) {
            for (const name of expected)
                verify(names.indexOf(name) >= 0, name + " was not reached: " + names.join(", "))
        }

        // A partner's page, opened from the list with Space, then one of its alerts.
        function test_partnerPageAndAlert() {
            showPartners()
            tabTo("monitoredRow")
            verifyRing(focused())
            keyClick(Qt.Key_Space)
            tryVerify(() => findChild(partners, "page-dashboard") !== null)
            const page = findChild(partners, "page-dashboard")
            tryVerify(() => findChild(page, "seeAll") !== null && findChild(page, "seeAll").visible
                            && findChild(page, "badge-Blocklist").visible, 10000, "the partner's page did not load")
            // The page opened has the keyboard on its first control, its own back button, ringed.
            compare(named(focused()), "backButton")
            verifyRing(focused())
            const names = tabRound()
            verifyContains(names, ["backButton", "refreshButton", "seeAll", "activityRow", "blocklistRow", "filtersRow"])
            compare(names.filter(name => name === "activityRow").length, 3)

            // Space on an activity row opens the alert; its pill buttons show the ring too.
            tabTo("activityRow")
            keyClick(Qt.Key_Space)
            tryVerify(() => findChild(partners, "alertConversation") !== null)
            const alert = findChild(partners, "alertConversation")
            verifyContains(tabRound(), ["backButton", "respondButton"])
            tabTo("respondButton")
            keyClick(Qt.Key_Space)
            // The reply box opened by a key has the keyboard, with the ring around the box.
            const field = findChild(alert, "composerField")
            tryVerify(() => field.activeFocus)
            tryVerify(() => findChild(alert, "replyComposer").opacity === 1)
            verifyRing(field)
            verifyContains(tabRound(), ["backButton", "composerField", "cancelButton"])
        }

        // The sheet opened with the keyboard takes the typing with its ring; the clear button
        // leaves the keyboard in the field.
        function test_acceptInviteSheet() {
            showPartners()
            tabTo("acceptInviteButton")
            keyClick(Qt.Key_Space)
            tryVerify(() => partners.acceptInviteView !== null)
            const sheet = partners.acceptInviteView
            const field = findChild(sheet, "codeField")
            tryVerify(() => field.activeFocus)
            tryCompare(findChild(partners, "acceptInviteSheet"), "opened", true)
            verifyRing(field)
            for (const c of "ab2cd3")
                keyClick(c)
            compare(sheet.inviteCode, "AB2CD3")
            verifyContains(tabRound(), ["codeField", "clearButton", "acceptButton", "cancelButton"])
            tabTo("clearButton")
            keyClick(Qt.Key_Space)
            compare(sheet.inviteCode, "")
            verify(field.activeFocus)
            verifyRing(field)
            keyClick("z")
            compare(sheet.inviteCode, "Z")
            // A click clears too, and the keyboard stays in the field.
            mouseClick(findChild(sheet, "clearButton"))
            compare(sheet.inviteCode, "")
            verify(field.activeFocus)
            keyClick("q")
            compare(sheet.inviteCode, "Q")
        }

        // Every text field of the application, each as its screen shows it.
        Component { id: domainSheet; MacAddDomainSheet {} }
        Component { id: renameDialog; SettingsAlert { title: "Rename Device"; placeholder: "Device name"; confirmText: "Save" } }
        Component { id: settingsPage; MacSettingsView { anchors.fill: parent } }
        Component { id: codeSheet; MacAcceptInviteView { x: 100; y: 40; width: 400 } }
        Component {
            id: replyBox
            Column {
                x: 40
                y: 40
                spacing: 12
                MessageComposer { width: 400; prompt: "Send a message..." }
                QuelmoTextButton { text: "Cancel" }
            }
        }

        function test_textFieldRing_data() {
            return [
                { tag: "Block a Domain", view: domainSheet, field: "domainField", show: view => view.open() },
                { tag: "rename dialog", view: renameDialog, field: "alertField", show: view => view.open() },
                { tag: "your name", view: settingsPage, field: "nameField", show: view => { view.viewModel.isEditingName = true } },
                { tag: "partner's code", view: codeSheet, field: "codeField", show: view => {} },
                { tag: "reply box", view: replyBox, field: "composerField", show: view => {} },
            ]
        }

        // Each text field shows a focus from the keyboard the same way, the ring around its box,
        // drawn whole; a click in the field shows none.
        function test_textFieldRing(data) {
            mouseClick(root, 1, 1)
            const view = createTemporaryObject(data.view, root)
            data.show(view)
            const window = root.Window.window.contentItem
            let field = null
            tryVerify(() => (field = findChild(window, data.field)) !== null && field.visible && field.width > 0,
                      5000, data.field + " is not shown")
            wait(350) // a sheet's entrance
            mouseClick(field, 4, field.height / 2)
            tryVerify(() => field.activeFocus)
            verify(ringOf(field), "no ring for " + data.field)
            verify(!ringOf(field).visible, "a click rings " + data.field)
            keyClick(Qt.Key_Tab)
            verify(!field.activeFocus, "Tab stays in " + data.field)
            keyClick(Qt.Key_Backtab)
            verify(field.activeFocus, "Backtab does not come back to " + data.field)
            verifyRing(field)
        }

        // The first explainer page has one control: Continue has the keyboard when the page is
        // shown, and Tab, with nowhere else to go, shows its ring.
        function test_firstExplainerPage() {
            mouseClick(root, 1, 1)
            explainerLoader.active = true
            const page = explainerLoader.item.currentPage
            compare(page.objectName, "page-0")
            tryCompare(page, "buttonOpacity", 1) // its entrance
            const continueButton = findChild(page, "setupPrimaryAction")
            verify(continueButton.activeFocus)
            verify(!ringOf(continueButton).visible)
            keyClick(Qt.Key_Tab)
            verify(continueButton.activeFocus)
            verifyRing(continueButton)
            keyClick(Qt.Key_Backtab)
            verifyRing(continueButton)
        }
    }
}
