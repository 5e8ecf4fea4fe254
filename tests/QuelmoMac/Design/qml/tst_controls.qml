import QtQuick
import QtTest
import QtQuick.Templates as T
import Quelmo.Design
import QuelmoTest.Accessibility

// Every control of the design system as a keyboard and a screen reader meet it: Tab reaches it
// with its ring, it has a name, and the window's accessibility tree lists it. A control whose
// focus comes back after a key (its save ran with it disabled, its menu closed) keeps the ring.
Item {
    id: root
    width: 500
    height: 400

    QuelmoTextButton { id: start; x: 10; y: 10; text: "Start" }
    Loader { id: loader; x: 20; y: 60; width: 440 }

    // A menu that gives the keyboard back to its button when it closes, as the screens' do.
    component Menu: T.Popup {
        required property Item opener
        focus: true
        closePolicy: T.Popup.CloseOnEscape
        contentItem: QuelmoTextButton { text: "First"; focus: true }
        onClosed: opener.forceActiveFocus()
    }

    Component { id: primary; QuelmoPrimaryButton { text: "Save" } }
    Component { id: secondary; QuelmoSecondaryButton { text: "Keep" } }
    Component { id: textButton; QuelmoTextButton { text: "Try again" } }
    Component { id: back; MacBackButton {} }
    Component { id: refresh; MacRefreshButton {} }
    Component { id: pressable; QuelmoPressable { width: 80; height: 20; Accessible.name: "Open" } }
    Component { id: toggle; MiniToggle { Accessible.name: "Safe Browsing" } }
    Component { id: toggleRow; QuelmoToggleRow { width: 400; title: "Protection Status" } }
    Component { id: textField; QuelmoTextField { width: 200; placeholderText: "Your name" } }
    Component { id: badge; ScheduleBadge { summary: "" } }
    Component { id: address; ManualAddressView { width: 400; address: "https://example.com/a"; copyName: "Copy" } }
    Component { id: avatars; AvatarPickerView { width: 400 } }

    // Switched off while its save runs, as the screens do, and back on when it ends.
    Component {
        id: savingToggle
        MiniToggle {
            id: saving
            Accessible.name: "Safe Browsing"
            onClicked: { enabled = false; saved.start() }
            Timer { id: saved; interval: 10; onTriggered: saving.enabled = true }
        }
    }
    Component {
        id: busyButton
        QuelmoPrimaryButton {
            id: busy
            text: "Accept Invite"
            enabled: !isBusy
            onClicked: { isBusy = true; done.start() }
            Timer { id: done; interval: 10; onTriggered: busy.isBusy = false }
        }
    }
    Component {
        id: menuButton
        QuelmoPressable {
            id: zoneButton
            width: 80
            height: 20
            Accessible.name: "Time zone"
            onClicked: menu.open()
            Menu { id: menu; objectName: "menu"; opener: zoneButton }
        }
    }

    TestCase {
        name: "Controls"
        when: windowShown

        // The ring drawn for `item`: inside it, or inside a box around it.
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

        function focused() { return root.Window.activeFocusItem }

        function show(component) {
            loader.sourceComponent = component
            verify(loader.item)
            start.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Tab)
            const item = focused()
            verify(item && item !== start, "Tab reaches no control")
            return item
        }

        function cleanup() { loader.sourceComponent = undefined }

        function test_reachedNamedAndListed_data() {
            return [
                { tag: "primary button", control: primary, name: "Save" },
                { tag: "secondary button", control: secondary, name: "Keep" },
                { tag: "text button", control: textButton, name: "Try again" },
                { tag: "back button", control: back, name: "Back" },
                { tag: "refresh button", control: refresh, name: "Refresh" },
                { tag: "pressable", control: pressable, name: "Open" },
                { tag: "switch", control: toggle, name: "Safe Browsing" },
                { tag: "toggle row", control: toggleRow, name: "Protection Status" },
                { tag: "text field", control: textField, name: "Your name" },
                { tag: "schedule badge", control: badge, name: "Schedule: ALWAYS" },
                { tag: "address's copy", control: address, name: "Copy" },
                { tag: "avatar", control: avatars, name: "" }
            ]
        }
        function test_reachedNamedAndListed(data) {
            const item = show(data.control)
            const ring = ringOf(item)
            verify(ring, "no ring drawn for " + item)
            verify(ring.visible, "ring hidden")
            const name = AccessibleTree.name(item)
            if (data.name)
                compare(name, data.name)
            else
                verify(name.length > 0, "no name")
            verify(AccessibleTree.listed(item), "not in the accessibility tree")
        }

        // The control keeps the keyboard through the action, and shows it.
        function test_ringKeptAfterAKey_data() {
            return [
                { tag: "switch saving", control: savingToggle, key: Qt.Key_Space },
                { tag: "busy button", control: busyButton, key: Qt.Key_Space },
                { tag: "menu closed by Escape", control: menuButton, key: Qt.Key_Space, then: Qt.Key_Escape }
            ]
        }
        function test_ringKeptAfterAKey(data) {
            const item = show(data.control)
            keyClick(data.key)
            if (data.then !== undefined) {
                const menu = findChild(item, "menu")
                tryCompare(menu, "opened", true)
                keyClick(data.then)
                tryCompare(menu, "visible", false)
            }
            tryVerify(() => item.activeFocus && item.enabled, 2000, "the focus did not come back")
            verify(ringOf(item).visible, "ring gone")
        }
    }
}
