import QtQuick
import QtQuick.Window
import Quelmo.Design

// The tray item's panel: a frameless window holding the popover, closed when it loses focus.
Window {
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
    color: Theme.background

    onActiveChanged: if (!active && visible) hide()

    MenuBarView {
        id: content
        width: parent.width
        authService: popover.authService
        proxyManager: popover.proxyManager
        contentFilterManager: popover.contentFilterManager
        onOpenApp: popover.app.openMainWindow()
        onQuitRequested: popover.app.quit()
    }
}
