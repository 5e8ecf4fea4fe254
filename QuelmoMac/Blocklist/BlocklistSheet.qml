import QtQuick
import QtQuick.Templates as T
import Quelmo.Design

// A modal sheet over the window: centred, the window dimmed behind it; Escape closes it.
T.Popup {
    id: sheet

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape
    padding: 0
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)

    background: Rectangle {
        color: Theme.background
        radius: 10
        border.width: 0.5
        border.color: Theme.borderStrong
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.25)
    }
}
