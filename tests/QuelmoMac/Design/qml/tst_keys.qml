import QtQuick
import QtQuick.Layouts
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 500
    height: 400

    // A screen with a main button, another button and a back button, and a nested route of its
    // own that handles Escape itself.
    FocusScope {
        id: screen
        objectName: "screen"
        anchors.fill: parent
        focus: true
        ScreenKeys.primaryAction: primary
        ScreenKeys.backAction: back

        property int primaryClicks: 0
        property int otherClicks: 0
        property int backClicks: 0

        ColumnLayout {
            width: 300
            MacBackButton { id: back; onClicked: screen.backClicks++ }
            QuelmoSecondaryButton { id: other; text: "Other"; onClicked: screen.otherClicks++ }
            QuelmoPrimaryButton { id: primary; text: "Continue"; onClicked: screen.primaryClicks++ }
            QuelmoPressable {
                id: pressable
                implicitWidth: 100
                implicitHeight: 30
                property int clicks: 0
                onClicked: clicks++
            }
        }

        FocusScope {
            id: route
            y: 250
            width: 300
            height: 100
            visible: false
            property int escapes: 0
            ScreenKeys.onEscapePressed: route.escapes++
            QuelmoTextButton { id: routeButton; text: "Inside"; focus: true }
        }
    }

    // A window's root that goes back through the back button of the page it shows, as the main
    // window does with the pages pushed on a destination.
    FocusScope {
        id: shell
        x: 320
        width: 180
        height: 200
        ScreenKeys.backSearch: pages
        property string wentBack: ""
        Item {
            id: pages
            anchors.fill: parent
            Item { id: pageA; MacBackButton { id: backA; onClicked: shell.wentBack += "A" } }
            Item { id: pageB; visible: false; MacBackButton { id: backB; onClicked: shell.wentBack += "B" } }
            Item { id: plainPage; visible: false; QuelmoTextButton { text: "No way back" } }
        }
        QuelmoTextButton { id: shellButton; y: 150; text: "Elsewhere" }
    }

    // Controls outside any screen, and a sheet opened by one of them.
    Row {
        y: 360
        spacing: 8
        MiniToggle { id: toggle; property int clicks: 0; onClicked: clicks++ }
        ScheduleBadge { id: badge; property int taps: 0; onTapped: taps++ }
        QuelmoSecondaryButton { id: opener; width: 120; text: "Open"; onClicked: sheet.open() }
    }
    QuelmoSheet {
        id: sheet
        width: 200
        height: 100
        contentItem: Column {
            QuelmoTextButton { id: sheetButton; text: "Inside"; focus: true; property int clicks: 0; onClicked: clicks++ }
        }
    }

    TestCase {
        name: "ScreenKeys"
        when: windowShown

        function init() {
            screen.primaryClicks = 0
            screen.otherClicks = 0
            screen.backClicks = 0
            pressable.clicks = 0
            route.escapes = 0
            route.visible = false
            primary.enabled = true
            primary.visible = true
            screen.forceActiveFocus()
        }

        function test_returnPressesTheMainButton() {
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            compare(screen.primaryClicks, 2)
            compare(screen.otherClicks, 0)
            // Not while it is disabled or hidden; then Return does nothing.
            primary.enabled = false
            keyClick(Qt.Key_Return)
            primary.enabled = true
            primary.visible = false
            keyClick(Qt.Key_Return)
            compare(screen.primaryClicks, 2)
            // Modified keys are not Return.
            primary.visible = true
            keyClick(Qt.Key_Return, Qt.ControlModifier)
            compare(screen.primaryClicks, 2)
        }

        function test_escapeAndAltLeftPressBack() {
            keyClick(Qt.Key_Escape)
            keyClick(Qt.Key_Left, Qt.AltModifier)
            keyClick(Qt.Key_Back)
            compare(screen.backClicks, 3)
            // Other modifiers are not back.
            keyClick(Qt.Key_Left, Qt.ControlModifier)
            keyClick(Qt.Key_Escape, Qt.ShiftModifier)
            compare(screen.backClicks, 3)
        }

        // Escape and Alt+Left reaching the window's root press the back button of the page shown,
        // whatever has the focus; a hidden page's or a disabled one is not pressed.
        function test_theShownPageGoesBack_data() {
            return [
                { tag: "first page", b: false, bEnabled: true, plain: false, back: "A" },
                { tag: "the page on top", b: true, bEnabled: true, plain: false, back: "B" },
                { tag: "its back button disabled", b: true, bEnabled: false, plain: false, back: "A" },
                { tag: "a page without one", b: false, bEnabled: true, plain: true, hideA: true, back: "" },
            ]
        }
        function test_theShownPageGoesBack(data) {
            shell.wentBack = ""
            pageA.visible = !data.hideA
            pageB.visible = data.b
            backB.enabled = data.bEnabled
            plainPage.visible = data.plain
            shellButton.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            keyClick(Qt.Key_Left, Qt.AltModifier)
            compare(shell.wentBack, data.back + data.back)
            pageA.visible = true
            pageB.visible = false
            backB.enabled = true
            plainPage.visible = false
        }

        // An open sheet takes Escape first and keeps Alt+Left from the page behind it.
        function test_aSheetClosesBeforeThePageGoesBack() {
            shell.wentBack = ""
            shellButton.forceActiveFocus()
            sheet.open()
            tryCompare(sheet, "opened", true)
            keyClick(Qt.Key_Left, Qt.AltModifier)
            verify(sheet.visible)
            keyClick(Qt.Key_Escape)
            tryCompare(sheet, "visible", false)
            compare(shell.wentBack, "")
            verify(shellButton.activeFocus)
            keyClick(Qt.Key_Escape)
            compare(shell.wentBack, "A")
        }

        function test_tabWalksTheButtonsWithAVisibleRing() {
            const ring = b => findChild(b, "focusRing")
            keyClick(Qt.Key_Tab)
            verify(back.activeFocus)
            verify(ring(back).visible)
            keyClick(Qt.Key_Tab)
            verify(other.activeFocus)
            verify(!ring(back).visible)
            verify(ring(other).visible)
            compare(ring(other).border.color, Theme.accent)
            // Return presses the focused button, not the main one; so does Space.
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            compare(screen.otherClicks, 2)
            compare(screen.primaryClicks, 0)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            verify(pressable.activeFocus)
            verify(ring(pressable).visible)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            compare(pressable.clicks, 2)
            // Focus given by a click shows no ring.
            mouseClick(other)
            verify(other.activeFocus)
            verify(!ring(other).visible)
        }

        // Return presses any focused button or switch, as Space does, also outside a screen.
        function test_returnPressesTheFocusedControlEverywhere() {
            toggle.clicks = 0
            badge.taps = 0
            toggle.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            keyClick(Qt.Key_Space)
            compare(toggle.clicks, 3)
            badge.forceActiveFocus(Qt.TabFocusReason)
            verify(findChild(badge, "focusRing").visible)
            keyClick(Qt.Key_Return)
            compare(badge.taps, 1)
            compare(screen.primaryClicks, 0)
        }

        // A sheet covers the whole window, closes with Escape and hands the focus back to the
        // control that opened it, ring and all. Opened by a key, its control shows the ring.
        function test_sheetIsModalAndGivesTheFocusBack() {
            opener.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            tryCompare(sheet, "opened", true)
            verify(sheetButton.activeFocus)
            verify(findChild(sheetButton, "focusRing").visible)
            // Nothing behind it takes the pointer or the keyboard.
            mouseClick(other)
            compare(screen.otherClicks, 0)
            keyClick(Qt.Key_Tab)
            verify(sheetButton.activeFocus)
            keyClick(Qt.Key_Return)
            compare(sheetButton.clicks, 1)
            keyClick(Qt.Key_Escape)
            tryCompare(sheet, "visible", false)
            verify(opener.activeFocus)
            verify(findChild(opener, "focusRing").visible)
            compare(screen.backClicks, 0)
            // Opened by a click, it shows none.
            mouseClick(opener)
            tryCompare(sheet, "opened", true)
            verify(sheetButton.activeFocus)
            verify(!findChild(sheetButton, "focusRing").visible)
            keyClick(Qt.Key_Escape)
            tryCompare(sheet, "visible", false)
        }

        function test_theInnermostScreenHandlesEscapeFirst() {
            route.visible = true
            routeButton.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(route.escapes, 1)
            compare(screen.backClicks, 0)
            // Return is not the route's: it reaches the outer screen's main button.
            keyClick(Qt.Key_Return)
            compare(screen.primaryClicks, 0) // the focused button inside the route takes it
            routeButton.focus = false
            route.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(screen.primaryClicks, 1)
        }
    }
}
