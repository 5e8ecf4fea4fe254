import QtQuick
import Quelmo.Design

// Words that say something (a title, a message, a note, a code): a screen reader reads them as
// they are drawn, in place. `heading: true` makes them the title of a page or a section.
// The words of a named control (a button's label) are a plain `Text`: the control says them.
// What only decorates says `Accessible.ignored: true`.
Text {
    property bool heading: false

    textFormat: Text.PlainText
    Accessible.role: heading ? Accessible.Heading : Accessible.StaticText
    Accessible.name: text
}
