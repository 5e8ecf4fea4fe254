import QtQuick
import QtQuick.Controls.Basic

// A tooltip that shows its text as it is, never read as markup: what it shows comes from people
// (names of devices and sites) and from the daemons (their reasons). Shown after the pointer
// rests half a second; set `visible` from a HoverHandler.
ToolTip {
    id: tip
    delay: 500
    contentItem: Text {
        textFormat: Text.PlainText
        text: tip.text
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}
