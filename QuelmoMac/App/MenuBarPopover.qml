import QtQuick
import QtQuick.Window
import Quelmo.Design

// The tray item's panel: a frameless window holding the popover, closed when it loses focus or
// on Escape, outlined so its edges show over any window behind it.
ThemedWindow {
    id: popover

    required property var app
    required property var authService
    required property var proxyManager
    required property var contentFilterManager
    required property var activator
    required property var preferences
    required property string wordmark

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 280
    height: content.implicitHeight

    onActiveChanged: if (!active && visible) hide()
    // Shows the popover where it stands. Each opening starts from the menu, not from a question
    // left open when it last closed, with the keyboard in it.
    function open() {
        content.showSignOutConfirm = false
        show()
        raise()
        requestActivate()
        content.forceActiveFocus()
    }

    // The desktop's quit key (Ctrl+Q here).
    Shortcut {
        sequence: DesktopKeys.quit
        onActivated: popover.app.quit()
    }

    MenuBarView {
        id: content
        objectName: "menuBarView"
        width: parent.width
        focus: true
        authService: popover.authService
        proxyManager: popover.proxyManager
        contentFilterManager: popover.contentFilterManager
        activator: popover.activator
        onOpenApp: popover.app.openMainWindow()
        onQuitRequested: popover.app.quit()
        onCloseRequested: popover.hide()
    }

    // The frame: one pixel in the strong border colour, over the content's edges.
    Rectangle {
        objectName: "popoverFrame"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Theme.borderStrong
        z: 1
    }
}
