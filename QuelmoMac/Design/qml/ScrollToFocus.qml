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

    // The ring drawn for `item`: inside it, or inside a box around it (a text field's).
    function ringOf(item) {
        for (let around = item; around && around !== flickable.contentItem; around = around.parent) {
            for (let i = 0; i < around.children.length; ++i) {
                const child = around.children[i]
                if (child.objectName === "focusRing" && child.target === item)
                    return child
            }
        }
        return null
    }

    function onActiveFocusItemChanged() {
        if (!flickable || !flickable.visible)
            return
        const item = flickable.Window.activeFocusItem
        let inside = item
        while (inside && inside !== flickable.contentItem)
            inside = inside.parent
        if (!inside)
            return
        // What must be seen (the item and its ring), and where it is brought to: the item with
        // `margin` around it, the ring with a little space.
        const itemTop = item.mapToItem(flickable.contentItem, 0, 0).y
        let needTop = itemTop
        let needBottom = itemTop + item.height
        let wantTop = needTop - margin
        let wantBottom = needBottom + margin
        const ring = ringOf(item)
        if (ring) {
            const ringTop = ring.mapToItem(flickable.contentItem, 0, 0).y
            needTop = Math.min(needTop, ringTop)
            needBottom = Math.max(needBottom, ringTop + ring.height)
            wantTop = Math.min(wantTop, needTop - 2)
            wantBottom = Math.max(wantBottom, needBottom + 2)
        }
        const maxY = Math.max(0, flickable.contentHeight - flickable.height)
        if (needTop < flickable.contentY)
            flickable.contentY = Math.max(0, wantTop)
        else if (needBottom > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(maxY, wantBottom - flickable.height)
    }
}
