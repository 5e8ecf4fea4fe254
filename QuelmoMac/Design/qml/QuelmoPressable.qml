import QtQuick
import Quelmo.Design

// A clickable area for rows and custom buttons that the keyboard reaches too: Tab gives it the
// focus (with the focus ring), Space and Return press it, `clicked()` follows. Lay its content
// out as children; `hovered` and `pressed` tell how it is being touched.
//
// One that shows a state its owner keeps (a switch, a chosen segment, a day of a schedule) says
// `checkable: true` and `showsChecked: <the state>`, so a screen reader says the state as it is
// drawn from the first frame; `autoExclusive: true` too for one of a single choice (a radio
// button). A press emits clicked() for the owner to store the new state and never changes `checked`
// itself (Pressable), so a screen reader hears one change: the owner's.
//
// The choices of one parent (or of one `choiceGroup`) are one Tab stop, as a radio group is: Tab
// reaches the chosen one (the first while none is), and Left and Right choose the one beside it
// and take the keyboard.
Pressable {
    id: control

    // The corner radius of what the ring goes around, and how far outside it the ring is drawn
    // (negative: inside, for rows that span their window).
    property real cornerRadius: 6
    property real focusRingOffset: 3
    property bool showsChecked: false
    // One of a set of pages (the sidebar's sections): said as a page tab, checked while its page
    // is shown (`checkable: true; showsChecked: shown`).
    property bool isPageTab: false

    // The item that holds the choices of one group: the parent, or the grid around the cells when
    // each choice sits in a cell of its own (`choiceGroup: grid`).
    property Item choiceGroup: parent
    // The visible, usable choices of the group, this one among them, in their order.
    readonly property var choices: {
        const found = []
        const group = autoExclusive ? choiceGroup : null
        const inCells = group !== parent
        const beside = group ? group.children : []
        for (let i = 0; i < beside.length; ++i) {
            const items = inCells ? beside[i].children : [beside[i]]
            for (let j = 0; j < items.length; ++j) {
                const item = items[j]
                if (item.autoExclusive === true && item.visible && item.enabled)
                    found.push(item)
            }
        }
        return found
    }
    readonly property bool isChoiceTabStop: showsChecked
        || (choices.length > 0 && choices[0] === control && !choices.some(item => item.showsChecked))

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    // Qt keeps the control with the keyboard a Tab stop; it stops being one once the keyboard
    // has left it.
    activeFocusOnTab: !autoExclusive || isChoiceTabStop || activeFocus
    padding: 0
    checked: showsChecked

    function chooseBeside(event, step) {
        if (!autoExclusive) {
            event.accepted = false
            return
        }
        const next = choices[choices.indexOf(control) + step]
        if (!next)
            return
        // Chosen before it takes the keyboard, so that a screen reader says it selected.
        next.clicked()
        next.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onLeftPressed: event => chooseBeside(event, -1)
    Keys.onRightPressed: event => chooseBeside(event, 1)

    FocusRing { offset: control.focusRingOffset; cornerRadius: control.cornerRadius }
}
