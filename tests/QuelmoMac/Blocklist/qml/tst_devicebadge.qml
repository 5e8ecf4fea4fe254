import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Blocklist

Item {
    id: root
    width: 400
    height: 400

    readonly property string me: "0A1B2C3D-0000-4000-8000-000000000001"
    readonly property string phone: "0A1B2C3D-0000-4000-8000-000000000002"
    readonly property string laptop: "0A1B2C3D-0000-4000-8000-000000000003"
    readonly property var devices: [
        { id: me, deviceName: "This Mac", platform: "macos" },
        { id: phone, deviceName: null, platform: "ios" },
        { id: laptop, deviceName: "Work", platform: null }
    ]

    DeviceBadge {
        id: badge
        x: 20
        y: 20
        allDevices: root.devices
        thisDeviceId: root.me
    }

    SignalSpy { id: updates; target: badge; signalName: "update" }

    TestCase {
        name: "DeviceBadge"
        when: windowShown

        function cleanup() {
            findChild(badge, "devicePicker").close()
            updates.clear()
        }

        function test_modes_data() {
            return [
                { tag: "every device", ids: null, kind: "all", symbol: "laptopcomputer" },
                { tag: "none", ids: [], kind: "none", symbol: "desktopcomputer" },
                { tag: "here and another", ids: [root.phone, root.me], kind: "thisDevice", symbol: "laptopcomputer" },
                { tag: "two others, a phone first", ids: [root.phone, root.laptop], kind: "count", symbol: "iphone", count: "2" },
                { tag: "the same devices", ids: [root.laptop, root.phone, root.me], kind: "all", symbol: "laptopcomputer" }
            ]
        }

        function test_modes(data) {
            badge.deviceIds = data.ids
            compare(badge.mode.kind, data.kind)
            compare(findChild(badge, "badgeSymbol").name, data.symbol)
            const count = findChild(badge, "badgeCount")
            compare(count.visible, data.kind === "count")
            if (data.count)
                compare(count.text, data.count)
        }

        function test_pickerSendsTheWholeList() {
            badge.deviceIds = null
            mouseClick(badge)
            const picker = findChild(badge, "devicePicker")
            tryCompare(picker, "opened", true)
            compare(picker.selectedIds, [root.me, root.phone, root.laptop])
            const phoneRow = findChild(picker.contentItem, "deviceRow-" + root.phone)
            verify(phoneRow)
            compare(phoneRow.children[1].fullText, "Unknown")
            mouseClick(findChild(phoneRow, "deviceSwitch"))
            compare(updates.count, 1)
            compare(updates.signalArguments[0][0], [root.me, root.laptop])
            verify(picker.opened)
            for (const id of [root.me, root.laptop])
                mouseClick(findChild(findChild(picker.contentItem, "deviceRow-" + id), "deviceSwitch"))
            compare(updates.signalArguments[2][0], [])
        }

        // Opened by a key and closed with Escape, or by the pointer outside it: the badge has the
        // keyboard again, with its ring after the key.
        function test_closingGivesTheBadgeTheKeyboard_data() {
            return [{ tag: "Escape", key: true }, { tag: "a click outside", key: false }]
        }
        function test_closingGivesTheBadgeTheKeyboard(data) {
            badge.deviceIds = null
            mouseClick(root, 390, 390)
            badge.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            const picker = findChild(badge, "devicePicker")
            tryCompare(picker, "opened", true)
            keyClick(Qt.Key_Tab)
            verify(!badge.activeFocus)
            if (data.key)
                keyClick(Qt.Key_Escape)
            else
                mouseClick(root, 390, 390)
            tryCompare(picker, "visible", false)
            verify(badge.activeFocus, "the badge lost the keyboard: " + root.Window.activeFocusItem)
            compare(badge.visualFocus, data.key)
        }

        function test_unknownIdsStayInTheList() {
            const stranger = "0A1B2C3D-0000-4000-8000-00000000FFFF"
            badge.deviceIds = [stranger]
            compare(badge.mode.kind, "none")
            mouseClick(badge)
            const picker = findChild(badge, "devicePicker")
            tryCompare(picker, "opened", true)
            mouseClick(findChild(findChild(picker.contentItem, "deviceRow-" + root.me), "deviceSwitch"))
            compare(updates.signalArguments[0][0], [stranger, root.me])
        }
        // Opened by a key, the picker shows where the keyboard is: on its first switch, ringed.
        function test_openedByAKeyRingsTheFirstSwitch() {
            badge.deviceIds = null
            badge.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            const picker = findChild(badge, "devicePicker")
            tryCompare(picker, "opened", true)
            const first = findChild(findChild(picker.contentItem, "deviceRow-" + root.me), "deviceSwitch")
            tryVerify(() => first.activeFocus, 1000, "focused: " + root.Window.activeFocusItem)
            verify(findChild(first, "focusRing").visible, "no ring")
        }
    }
}
