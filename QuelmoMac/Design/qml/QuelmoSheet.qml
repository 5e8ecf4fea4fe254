import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// A modal sheet or dialog over the whole window: centred, everything behind it (the sidebar too)
// dimmed and out of reach of the pointer and the keyboard; Escape closes it. When it closes, the
// keyboard focus goes back to the control that had it when the sheet opened, the one that opened
// it (or the one built in its place), with its focus ring again when it had one. Opened by a key, the control that takes the
// focus in it shows the ring. To a screen reader it is a modal dialog named by `title` (the title
// it shows) and described by `summary`, and what lies behind it is gone while it is open.
T.Popup {
    id: sheet

    // The title the sheet shows, which names the dialog, and the line that says what it is for.
    property string title
    property string summary

    // The control that had the focus when the sheet opened; null when it is gone.
    property Item opener: null
    property bool openerHadRing: false
    // Where the opener is in the window: a list that follows what the sheet edits (a device's
    // name) may build it anew while the sheet is open, and the one in its place takes the keyboard.
    property var openerPlace: ({})

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape
    padding: 0
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)

    // The dialog is the popup's own item, which holds the content.
    Component.onCompleted: {
        if (!contentItem || !contentItem.parent)
            return
        contentItem.parent.Accessible.name = Qt.binding(() => sheet.title)
        contentItem.parent.Accessible.description = Qt.binding(() => sheet.summary)
    }

    onAboutToShow: {
        opener = parent ? parent.Window.activeFocusItem : null
        openerHadRing = !!opener && opener.visualFocus === true
        openerPlace = opener ? KeyboardFocus.focusPlace(opener.Window.contentItem) : ({})
    }
    function holds(item) {
        for (let up = item; up; up = up.parent) {
            if (up === sheet.contentItem)
                return true
        }
        return false
    }
    // Opened by a key, a control of the sheet has the keyboard with its ring: the one the sheet
    // focuses, else its first.
    onOpened: {
        const focused = sheet.contentItem ? sheet.contentItem.Window.activeFocusItem : null
        if (KeyboardFocus.fromKeyboard() && sheet.contentItem && !(holds(focused) && focused.activeFocusOnTab)) {
            const first = sheet.contentItem.nextItemInFocusChain(true)
            if (first && holds(first))
                first.forceActiveFocus(Qt.TabFocusReason)
            return
        }
        KeyboardFocus.ring(focused)
    }
    onClosed: {
        if (opener && opener.visible && opener.enabled) {
            opener.forceActiveFocus(openerHadRing ? Qt.TabFocusReason : Qt.OtherFocusReason)
            // What the sheet did may build the opener anew (a renamed device's row): then the
            // control at its place has the keyboard.
            KeyboardFocus.handOver(opener.Window.contentItem, null)
        } else if (openerPlace.name) {
            KeyboardFocus.returnTo(sheet.parent.Window.contentItem, openerPlace)
        }
        opener = null
    }

    background: Rectangle {
        color: Theme.background
        radius: 10
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: Theme.borderStrong
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.25)
    }
}
