import QtQuick

// Keeps the item that takes the keyboard focus inside `flickable` in view: Tab walks into rows
// that are scrolled away. Every scrolling page has one; for a ScrollView give its contentItem.
Connections {
    id: follower

    required property Flickable flickable
    // Space kept between the item and the edge it was brought to.
    property real margin: 8

    target: flickable ? flickable.Window.window : null

    function onActiveFocusItemChanged() {
        if (!flickable || !flickable.visible)
            return
        const item = flickable.Window.activeFocusItem
        let inside = item
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        const maxY = Math.max(0, flickable.contentHeight - flickable.height)
        if (top < flickable.contentY)
            flickable.contentY = Math.max(0, top - margin)
        else if (bottom > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(maxY, bottom - flickable.height + margin)
    }
}
