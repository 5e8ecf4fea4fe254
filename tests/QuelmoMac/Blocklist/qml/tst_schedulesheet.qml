import QtQuick
import QtTest
import Quelmo.Blocklist

Item {
    id: root
    width: 600
    height: 600

    MacScheduleSheet {
        id: sheet
        title: "example.com"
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

        function present(schedule) {
            sheet.currentSchedule = schedule
            sheet.open()
            tryCompare(sheet, "opened", true)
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
            mouseClick(child("scheduledChoice"))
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
            mouseClick(child("scheduledChoice"))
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
            mouseClick(child("alwaysChoice"))
            mouseClick(child("scheduledChoice"))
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
            tabTo(child("scheduledChoice"))
            keyClick(Qt.Key_Space)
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
            mouseClick(child("scheduledChoice"))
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
    }
}
