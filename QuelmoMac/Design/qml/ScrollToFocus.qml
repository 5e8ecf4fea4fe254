import QtQuick
import Quelmo.Design

// Keeps the item that takes the keyboard focus inside `flickable` in view, with its focus ring:
// Tab walks into rows that are scrolled away. Every scrolling page has one; for a ScrollView give
// its contentItem. The page scrolls by keyboard too (PageUp, PageDown, the arrows, Home, End).
Connections {
    id: follower

    required property Flickable flickable
    // Space kept between the item and the edge it was brought to.
    property real margin: 8

    target: flickable ? flickable.Window.window : null

    Component.onCompleted: KeyboardFocus.scrollByKeys(flickable)

    function onActiveFocusItemChanged() {
        if (!flickable || !flickable.visible)
            return
        const item = flickable.Window.activeFocusItem
        let inside = item
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent
        if (inside)
            KeyboardFocus.bringIntoView(item, margin)
    }
}
