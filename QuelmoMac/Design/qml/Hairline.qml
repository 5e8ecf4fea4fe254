import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Quelmo.Design

// A divider line, `Theme.hairline` thick. Horizontal unless `vertical`.
Rectangle {
    property bool vertical: false
    readonly property real thickness: Theme.hairline(Screen.devicePixelRatio)

    color: Theme.border
    implicitWidth: vertical ? thickness : 0
    implicitHeight: vertical ? 0 : thickness
    Layout.fillWidth: !vertical
    Layout.fillHeight: vertical
    Layout.preferredWidth: vertical ? thickness : -1
    Layout.preferredHeight: vertical ? -1 : thickness
}
