import QtQuick
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 400
    height: 300

    MiniToggle { id: mini; isOn: false }
    // The owner keeps the value; the row shows it through a binding.
    QtObject { id: rowOwner; property bool alerts: true }
    QuelmoToggleRow {
        id: row
        y: 40
        width: 360
        title: "Protection alerts"
        description: "Tell partners."
        isOn: rowOwner.alerts
        onToggled: on => rowOwner.alerts = on
    }
    MiniToggle { id: disabledToggle; y: 140; isOn: true; enabled: false }

    SignalSpy { id: miniClicks; target: mini; signalName: "clicked" }
    SignalSpy { id: rowToggles; target: row; signalName: "toggled" }
    SignalSpy { id: disabledClicks; target: disabledToggle; signalName: "clicked" }

    TestCase {
        name: "Toggles"
        when: windowShown

        function test_miniToggleNeverChangesItsOwnValue() {
            const knob = mini.contentItem.children[0]
            const restingX = knob.x
            mouseClick(mini)
            mouseClick(mini)
            compare(miniClicks.count, 2)
            verify(!mini.isOn)
            wait(250)
            compare(knob.x, restingX)
            // The owner's new value moves the knob to the trailing end.
            mini.isOn = true
            tryCompare(knob, "x", mini.availableWidth - knob.width)
        }

        function test_rowSwitchFlipsTheValueOncePerClick() {
            const toggle = findChild(row, "rowToggle")
            mouseClick(toggle)
            verify(!rowOwner.alerts)
            verify(!row.isOn)
            compare(rowToggles.count, 1)
            mouseClick(toggle)
            verify(rowOwner.alerts)
            verify(row.isOn)
            compare(rowToggles.count, 2)
            // The owner's own later changes still show after the row was clicked.
            rowOwner.alerts = false
            verify(!row.isOn)
            rowOwner.alerts = true
            // The title is no switch.
            mouseClick(row, 10, row.height / 2)
            verify(row.isOn)
            compare(rowToggles.count, 2)
        }

        function test_disabledToggleTakesNoClicks() {
            mouseClick(disabledToggle)
            compare(disabledClicks.count, 0)
        }
    }
}
