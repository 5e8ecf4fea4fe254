import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Quelmo.Design

// A divider line: 0.5 points, or one device pixel where half a point is less than that (at
// scale 1 the renderer would otherwise drop it). Horizontal unless `vertical`.
Rectangle {
    property bool vertical: false
    readonly property real thickness: Math.max(0.5, 1 / Screen.devicePixelRatio)

    color: Theme.border
    implicitWidth: vertical ? thickness : 0
    implicitHeight: vertical ? 0 : thickness
    Layout.fillWidth: !vertical
    Layout.fillHeight: vertical
    Layout.preferredWidth: vertical ? thickness : -1
    Layout.preferredHeight: vertical ? -1 : thickness
}
