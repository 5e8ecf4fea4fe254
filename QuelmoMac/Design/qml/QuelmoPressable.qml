import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// A clickable area for rows and custom buttons that the keyboard reaches too: Tab gives it the
// focus (with the focus ring), Space and Return press it, `clicked()` follows. Lay its content
// out as children; `hovered` and `pressed` tell how it is being touched.
//
// One that shows a state its owner keeps (a switch, a chosen segment, a day of a schedule) says
// `checkable: true` and `showsChecked: <the state>`, so a screen reader says the state as it is
// drawn from the first frame; `autoExclusive: true` too for one of a single choice (a radio
// button). A press emits clicked() for the owner to store the new state; `showsChecked` is never
// changed here.
T.AbstractButton {
    id: control

    // The corner radius of what the ring goes around, and how far outside it the ring is drawn
    // (negative: inside, for rows that span their window).
    property real cornerRadius: 6
    property real focusRingOffset: 3
    property bool showsChecked: false

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    padding: 0
    checked: showsChecked
    // A press flips `checked` itself; once the owner has stored the new state (or refused it),
    // `checked` is what is drawn again.
    onToggled: Qt.callLater(() => { if (control) control.showDrawnState() })
    function showDrawnState() {
        if (checked !== showsChecked)
            checked = Qt.binding(() => control.showsChecked)
    }

    FocusRing { offset: control.focusRingOffset; cornerRadius: control.cornerRadius }
}
