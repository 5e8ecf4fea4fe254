import QtQuick
import QtQuick.Controls.Basic
import Quelmo.Design

// The scrolling body of the alert screens: a column padded 24 on every side, and animated scrolls
// that bring the end of the content, or the bottom of one item, to the bottom of the view.
Flickable {
    id: root

    default property alias content: column.data
    readonly property alias column: column

    contentWidth: width
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
    ScrollToFocus { flickable: root }

    Column {
        id: column
        x: 24
        y: 24
        width: root.width - 48
        spacing: 0
    }

    NumberAnimation {
        id: scroll
        target: root
        property: "contentY"
        easing.type: Easing.OutCubic
    }

    Timer {
        id: delayed
        property var action
        onTriggered: action()
    }

    // Set by scrollToEnd: the end stays at the bottom while the content is laid out and what
    // loads beside it arrives (a few frames, or seconds on a busy machine), until the reader or
    // another scroll moves the view.
    property bool keepsEnd: false
    property bool settingContentY: false

    onContentHeightChanged: followEnd()
    onHeightChanged: followEnd()
    onContentYChanged: {
        if (keepsEnd && !scroll.running && !settingContentY)
            keepsEnd = false
    }

    function maxContentY() { return Math.max(0, contentHeight - height) }

    function followEnd() {
        if (keepsEnd && !delayed.running && Math.abs(contentY - maxContentY()) >= 1)
            scrollTo(maxContentY(), scroll.running ? scroll.duration : 0)
    }

    // A scroll by keyboard wins over one under way or waiting.
    function stopScrolling() {
        keepsEnd = false
        delayed.stop()
        scroll.stop()
    }

    // The content's end at the bottom of the view, once the new content is laid out.
    function scrollToEnd(duration) {
        delayed.stop()
        keepsEnd = true
        delayed.interval = 50
        delayed.action = function() { scrollTo(maxContentY(), duration) }
        delayed.start()
    }

    // The bottom of `item` at the bottom of the view, `delay` ms from now.
    function revealBottomOf(item, duration, delay) {
        keepsEnd = false
        delayed.stop()
        delayed.interval = delay
        delayed.action = function() {
            const bottom = item.mapToItem(column, 0, item.height).y + column.y
            scrollTo(Math.min(Math.max(0, bottom - height), maxContentY()), duration)
        }
        delayed.start()
    }

    function scrollTo(y, duration) {
        scroll.stop()
        if (duration <= 0) {
            settingContentY = true
            contentY = y
            settingContentY = false
            return
        }
        scroll.from = contentY
        scroll.to = y
        scroll.duration = duration
        scroll.start()
    }
}
