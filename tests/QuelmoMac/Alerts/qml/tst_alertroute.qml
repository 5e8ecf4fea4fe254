import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Design
import Quelmo.Shell
import "../../App/qml"
import "Fixtures.js" as F

// The route the feeds call: an alert opens on the Home destination's stack and back returns.
Item {
    id: top
    width: 800
    height: 560

    FakeAuth { id: auth; isAuthenticated: true }
    FakeManager { id: proxy; isEnabled: true }
    FakeManager { id: filter; isEnabled: true }
    FakeActivator { id: activator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: preferences; hasSeenIntro: true }
    FakeBlocklist { id: blocklist }

    MacMainView {
        id: main
        anchors.fill: parent
        authService: auth
        proxyManager: proxy
        contentFilterManager: filter
        activator: activator
        preferences: preferences
        viewModel: blocklist
    }
    QuelmoSheet { id: sheet; width: 200; height: 100 }

    TestCase {
        name: "AlertRoute"
        when: windowShown

        function stack() { return findChild(main, "content").item }

        function test_openAndBack_data() {
            return [
                { tag: "own alert", item: F.ownItem(), screen: "alertDetail" },
                { tag: "partner's alert", item: F.partnerItem(), screen: "alertConversation" },
                // Whose alert it is goes by user id, never by the name shown.
                { tag: "a partner whose first name is You", item: Object.assign(F.partnerItem(), { actorName: "You" }), screen: "alertConversation" },
                { tag: "own alert under another name", item: Object.assign(F.ownItem(), { actorName: "Olivia" }), screen: "alertDetail" },
            ]
        }

        function test_openAndBack(data) {
            main.selection = "Partners"
            verify(main.openAlert(data.item))
            compare(main.selection, "Home")
            const home = stack()
            compare(home.objectName, "screen-Home")
            tryCompare(home, "busy", false)
            compare(home.depth, 2)
            verify(findChild(home.currentItem, data.screen))

            mouseClick(findChild(home.currentItem, "backButton"))
            tryCompare(home, "depth", 1)
            tryCompare(home, "busy", false)
            compare(home.currentItem.objectName, "dashboard")
        }

        // Escape and Alt+Left go back from an alert as its back button does, wherever the focus
        // is in the window (the sidebar too); a sheet that is open closes first.
        function test_backKeys_data() {
            return [
                { tag: "Escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier },
                { tag: "Alt+Left", key: Qt.Key_Left, modifiers: Qt.AltModifier },
            ]
        }
        function test_backKeys(data) {
            const home = stack()
            const open = item => {
                verify(main.openAlert(item))
                tryCompare(home, "busy", false)
                compare(home.depth, 2)
            }
            open(F.partnerItem())
            keyClick(data.key, data.modifiers)
            tryCompare(home, "depth", 1)

            open(F.ownItem())
            findChild(main, "nav-Partners").forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key, data.modifiers)
            tryCompare(home, "depth", 1)
            compare(main.selection, "Home")

            open(F.ownItem())
            sheet.open()
            tryCompare(sheet, "opened", true)
            keyClick(data.key, data.modifiers)
            if (data.key === Qt.Key_Escape)
                tryCompare(sheet, "visible", false)
            else
                sheet.close()
            tryCompare(sheet, "visible", false)
            compare(home.depth, 2)
            keyClick(data.key, data.modifiers)
            tryCompare(home, "depth", 1)
            // Home's own page has no way back: the keys do nothing there.
            keyClick(data.key, data.modifiers)
            compare(home.depth, 1)
            compare(main.selection, "Home")
        }

        // A reply being typed keeps its page: the keys leave it only once the field is empty.
        function test_backKeysKeepADraft(data) {
            const home = stack()
            verify(main.openAlert(F.partnerItem()))
            tryCompare(home, "busy", false)
            const page = findChild(home.currentItem, "alertConversation")
            mouseClick(findChild(page, "respondButton"))
            const field = findChild(page, "composerField")
            tryCompare(field, "activeFocus", true)
            keyClick("h")
            keyClick("i")
            compare(field.text, "hi")
            keyClick(data.key, data.modifiers)
            compare(home.depth, 2)
            compare(field.text, "hi")
            field.text = ""
            keyClick(data.key, data.modifiers)
            tryCompare(home, "depth", 1)
        }
        function test_backKeysKeepADraft_data() { return test_backKeys_data() }

        function test_nothingOpensBeforeTheWindowIsReady() {
            proxy.isEnabled = false
            verify(!main.openAlert(F.ownItem()))
            proxy.isEnabled = true
            verify(!main.openAlert(undefined))
        }
    }
}
