import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Blocklist
import QuelmoTest.Accessibility

Item {
    id: root
    width: 600
    height: 600

    // Opens the sheet as the blocklist's badge does, for a key as for a click.
    QuelmoTextButton { id: opener; text: "Open"; onClicked: sheet.open() }

    MacScheduleSheet {
        id: sheet
        entryName: "example.com"
        faviconUrl: "not a url"
    }

    SignalSpy { id: saved; target: sheet; signalName: "save" }

    TestCase {
        name: "ScheduleSheet"
        when: windowShown

        function init() {
            saved.clear()
            sheet.currentSchedule = null
        }

        function cleanup() {
            sheet.close()
            tryCompare(sheet, "visible", false)
        }

        function ringOf(item) {
            const ring = findChild(item, "focusRing")
            return ring && ring.target === item ? ring : null
        }

        // Opened by a key, as a keyboard user does.
        function presentByKey(schedule) {
            sheet.currentSchedule = schedule
            opener.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            tryCompare(sheet, "opened", true)
        }

        function present(schedule) {
            sheet.currentSchedule = schedule
            sheet.open()
            tryCompare(sheet, "opened", true)
        }

        // Clicks a choice, then lets the sheet lay out and centre itself anew before the next
        // click aims at anything in it.
        function choose(name) {
            mouseClick(child(name))
            waitForItemPolished(sheet.contentItem)
            wait(0)
        }

        function child(name) {
            const found = findChild(sheet.contentItem, name)
            verify(found, name)
            return found
        }

        function test_withoutAScheduleItOpensOnAlways() {
            present(null)
            compare(sheet.scheduleType, "always")
            compare(sheet.selectedDays, [])
            compare([sheet.startHour, sheet.startMinute, sheet.endHour, sheet.endMinute], [9, 0, 17, 0])
            verify(!child("sheetIcon").visible)
            verify(!child("scheduleBox").visible)
            mouseClick(child("saveButton"))
            compare(saved.count, 1)
            compare(saved.signalArguments[0][0], null)
            tryCompare(sheet, "visible", false)
        }

        function test_scheduledNeedsADay() {
            present(null)
            choose("scheduledChoice")
            compare(sheet.scheduleType, "scheduled")
            const save = child("saveButton")
            verify(!save.enabled)
            compare(save.opacity, 0.4)
            mouseClick(save)
            compare(saved.count, 0)
            mouseClick(child("day-6"))
            mouseClick(child("day-1"))
            verify(save.enabled)
            compare(save.opacity, 1)
            mouseClick(save)
            compare(saved.count, 1)
            const schedule = saved.signalArguments[0][0]
            compare(schedule.type, "scheduled")
            compare(schedule.days, [1, 6])
            compare(schedule.startTime, "09:00")
            compare(schedule.endTime, "17:00")
            verify(schedule.timezone.length > 0)
        }

        function test_presets() {
            present(null)
            choose("scheduledChoice")
            mouseClick(child("day-6"))
            const weekdays = child("preset-WEEKDAYS")
            mouseClick(weekdays)
            compare(sheet.selectedDays, [1, 2, 3, 4, 5])
            verify(weekdays.active)
            mouseClick(weekdays)
            compare(sheet.selectedDays, [])
            verify(!child("saveButton").enabled)
            // Days picked one by one that make a preset make it active.
            mouseClick(child("day-0"))
            mouseClick(child("day-6"))
            verify(child("preset-WEEKENDS").active)
            verify(!weekdays.active)
        }

        function test_storedScheduleIsTheStart() {
            present({ type: "scheduled", days: [5, 1, 1, 9], startTime: "9:5", endTime: "nine",
                      timezone: "Europe/Lisbon" })
            compare(sheet.selectedDays, [5, 1, 9])
            compare([sheet.startHour, sheet.startMinute], [9, 5])
            const now = new Date()
            compare(sheet.endHour, now.getHours())
            compare(sheet.selectedTimezone, "Europe/Lisbon")
            verify(child("zoneLabel").text.startsWith("Lisbon ("))
            // Days outside the week stay, count and keep every preset off.
            verify(!child("preset-WEEKDAYS").active)
            // Switching back and forth keeps the choices.
            choose("alwaysChoice")
            choose("scheduledChoice")
            compare(sheet.selectedDays, [5, 1, 9])
            mouseClick(child("saveButton"))
            compare(saved.signalArguments[0][0].days, [1, 5, 9])
            compare(saved.signalArguments[0][0].timezone, "Europe/Lisbon")
            compare(saved.signalArguments[0][0].startTime, "09:05")
        }

        function test_aWindowPastMidnightIsKept() {
            present({ type: "scheduled", days: [5], startTime: "22:00", endTime: "06:00", timezone: "" })
            mouseClick(child("saveButton"))
            compare(saved.signalArguments[0][0].startTime, "22:00")
            compare(saved.signalArguments[0][0].endTime, "06:00")
        }

        // Tab reaches every control and Space presses it; the zone menu walks with the arrows.
        function test_keyboard() {
            present(null)
            const tabTo = target => {
                for (let i = 0; i < 40 && !target.activeFocus; ++i)
                    keyClick(Qt.Key_Tab)
                verify(target.activeFocus, target.objectName)
            }
            tabTo(child("alwaysChoice"))
            keyClick(Qt.Key_Right)
            compare(sheet.scheduleType, "scheduled")
            tabTo(child("day-3"))
            keyClick(Qt.Key_Space)
            compare(sheet.selectedDays, [3])
            tabTo(child("zoneMenuButton"))
            const zones = Blocklist.timeZoneChoices.map(zone => zone.id)
            const next = zones[(zones.indexOf(sheet.selectedTimezone) + 1) % zones.length]
            keyClick(Qt.Key_Space)
            const menu = child("zoneMenu")
            tryCompare(menu, "opened", true)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            compare(sheet.selectedTimezone, next)
            tryCompare(menu, "visible", false)
            tabTo(child("saveButton"))
            keyClick(Qt.Key_Space)
            compare(saved.count, 1)
            compare(saved.signalArguments[0][0].days, [3])
            compare(saved.signalArguments[0][0].timezone, next)
        }

        function test_timeFieldAndZoneMenu() {
            present(null)
            choose("scheduledChoice")
            const from = child("fromField")
            mouseClick(child("hourPart"))
            keyClick(Qt.Key_Up)
            compare(sheet.startHour, 10)
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_4)
            keyClick(Qt.Key_5)
            compare(sheet.startMinute, 45)
            keyClick(Qt.Key_Down)
            compare(sheet.startMinute, 44)
            mouseClick(child("zoneMenuButton"))
            const menu = child("zoneMenu")
            tryCompare(menu, "opened", true)
            const zones = Blocklist.timeZoneChoices.map(zone => zone.id)
            verify(zones.length === 26 || zones.length === 27)
            menu.contentItem.positionViewAtIndex(zones.indexOf("Asia/Tokyo"), ListView.Center)
            const tokyo = findChild(menu.contentItem, "zone-Asia/Tokyo")
            verify(tokyo)
            mouseClick(tokyo)
            compare(sheet.selectedTimezone, "Asia/Tokyo")
            mouseClick(child("scheduleCancel"))
            compare(saved.count, 0)
            tryCompare(sheet, "visible", false)
            // The next presentation starts again from the stored schedule.
            present(null)
            compare(sheet.scheduleType, "always")
            compare(sheet.startHour, 9)
        }
        // Opened again by a key after a save, the sheet starts on its first control, so a Return
        // at once does not save.
        function test_reopenedByKeyStartsOnItsFirstControl() {
            presentByKey(null)
            tryVerify(() => child("alwaysChoice").activeFocus)
            for (let i = 0; i < 40 && !child("saveButton").activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Space)
            compare(saved.count, 1)
            tryCompare(sheet, "visible", false)
            presentByKey(null)
            const first = child("alwaysChoice")
            tryVerify(() => first.activeFocus, 1000, "focused: " + root.Window.activeFocusItem)
            verify(ringOf(first).visible)
        }

        // ALWAYS and SCHEDULED are one Tab stop, the chosen one; Left and Right choose the one
        // beside it and take the keyboard with it, as a radio group does.
        function test_choiceIsOneTabStopMovedByArrows() {
            present(null)
            const always = child("alwaysChoice"), scheduled = child("scheduledChoice")
            let stops = []
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab)
                stops.push(root.Window.activeFocusItem)
            }
            verify(stops.indexOf(always) >= 0, "ALWAYS is not reached by Tab")
            verify(stops.indexOf(scheduled) < 0, "SCHEDULED, not chosen, is a Tab stop")
            always.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Right)
            compare(sheet.scheduleType, "scheduled")
            verify(scheduled.activeFocus, "the keyboard did not move with the choice")
            verify(ringOf(scheduled).visible, "no ring on the chosen one")
            compare(AccessibleTree.node(scheduled).checked, true)
            keyClick(Qt.Key_Right) // the last one: stays
            compare(sheet.scheduleType, "scheduled")
            verify(scheduled.activeFocus)
            keyClick(Qt.Key_Left)
            compare(sheet.scheduleType, "always")
            verify(always.activeFocus)
            // Now SCHEDULED is not chosen: Tab passes it.
            stops = []
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab)
                stops.push(root.Window.activeFocusItem)
            }
            verify(stops.indexOf(scheduled) < 0, "SCHEDULED is a Tab stop again")
        }

        // A time field says its time as its value, and its text, on focus and after each change:
        // what a screen reader reads of a spin box.
        function test_timeFieldValueIsItsTime() {
            present({ type: "scheduled", days: [1], startTime: "09:00", endTime: "17:00", timezone: "" })
            const field = child("fromField")
            field.forceActiveFocus(Qt.TabFocusReason)
            let node = AccessibleTree.node(field)
            compare(node.role, "SpinBox")
            compare(node.value, "09:00")
            compare(node.text, "09:00")
            const before = node.numeric
            keyClick(Qt.Key_Left) // the hour
            AccessibleTree.takeEvents()
            keyClick(Qt.Key_Up)
            node = AccessibleTree.node(field)
            compare(node.value, "10:00")
            compare(node.text, "10:00")
            verify(node.numeric !== before, "the number a screen reader compares did not change")
            verify(AccessibleTree.takeEvents().some(event => event.object === field && event.type === "ValueChanged"),
                   "the change was not told")
            keyClick(Qt.Key_Right)
            keyClick(Qt.Key_3)
            keyClick(Qt.Key_0)
            compare(AccessibleTree.node(field).text, "10:30")
        }

        // The time fields are met by Tab with their ring, and by a screen reader by their name.
        function test_timeFieldsRingAndName_data() {
            return [{ tag: "from", field: "fromField", name: "From" }, { tag: "until", field: "untilField", name: "Until" }]
        }
        function test_timeFieldsRingAndName(data) {
            present({ type: "scheduled", days: [1], startTime: "09:00", endTime: "17:00", timezone: "" })
            const field = child(data.field)
            child("scheduledChoice").forceActiveFocus(Qt.TabFocusReason)
            for (let i = 0; i < 20 && !field.activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            verify(field.activeFocus)
            verify(ringOf(field).visible, "no ring")
            compare(AccessibleTree.name(field), data.name)
            verify(AccessibleTree.listed(field), "not in the accessibility tree")
        }

        // The zone menu stays inside the window, the zone the arrows reach is always in sight,
        // and the button that opened it has the keyboard back with its ring.
        function test_zoneMenuByKeyStaysInSight() {
            presentByKey({ type: "scheduled", days: [1], startTime: "09:00", endTime: "17:00", timezone: "" })
            const button = child("zoneMenuButton")
            for (let i = 0; i < 40 && !button.activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Space)
            const menu = child("zoneMenu")
            tryCompare(menu, "opened", true)
            const list = menu.contentItem
            const inSight = (what) => {
                const current = list.currentItem
                const inList = current.mapToItem(list, 0, 0)
                verify(inList.y >= -0.5 && inList.y + current.height <= list.height + 0.5,
                       what + ": the highlight is out of the menu's view")
                const inWindow = current.mapToItem(null, 0, 0)
                verify(inWindow.y >= 0 && inWindow.y + current.height <= root.height,
                       what + ": the highlight is out of the window at " + inWindow.y)
            }
            inSight("opened")
            const zones = Blocklist.timeZoneChoices.map(zone => zone.id)
            for (let i = 1; i < zones.length; ++i) {
                keyClick(Qt.Key_Down)
                inSight("after " + i + " Down")
            }
            const picked = zones[list.currentIndex]
            keyClick(Qt.Key_Return)
            tryCompare(menu, "visible", false)
            compare(sheet.selectedTimezone, picked)
            tryVerify(() => button.activeFocus)
            verify(ringOf(button).visible, "no ring on the zone button")
        }

        // The zone list takes Home, End and typed letters, as lists do; Escape still closes it.
        function test_zoneListTakesHomeEndAndLetters() {
            presentByKey({ type: "scheduled", days: [1], startTime: "09:00", endTime: "17:00", timezone: "" })
            const button = child("zoneMenuButton")
            for (let i = 0; i < 40 && !button.activeFocus; ++i)
                keyClick(Qt.Key_Tab)
            const menu = child("zoneMenu")
            const openMenu = () => { keyClick(Qt.Key_Space); tryCompare(menu, "opened", true) }
            openMenu()
            const list = menu.contentItem
            const labels = Blocklist.timeZoneChoices.map(zone => zone.label.toLowerCase())
            keyClick(Qt.Key_End)
            compare(list.currentIndex, labels.length - 1)
            keyClick(Qt.Key_Home)
            compare(list.currentIndex, 0)

            // A letter goes to the next zone whose name begins with it, the same letter again to
            // the one after that.
            const letter = labels.map(label => label[0]).find((c, i, all) => all.indexOf(c) !== all.lastIndexOf(c) && i > 0)
            const withLetter = labels.map((label, i) => label[0] === letter ? i : -1).filter(i => i > 0)
            keyClick(letter)
            compare(list.currentIndex, withLetter[0])
            keyClick(letter)
            compare(list.currentIndex, withLetter[1])

            // Letters typed one after the other name the zone's beginning; open anew, from the top.
            keyClick(Qt.Key_Escape)
            tryCompare(menu, "visible", false)
            tryVerify(() => button.activeFocus)
            openMenu()
            keyClick(Qt.Key_Home)
            const target = labels.length - 1
            const prefix = labels[target].slice(0, 2)
            keyClick(prefix[0])
            keyClick(prefix[1])
            compare(list.currentIndex, labels.findIndex((label, i) => i > 0 && label.startsWith(prefix)))
            keyClick(Qt.Key_Escape)
            tryCompare(menu, "visible", false)
        }
    }
}
