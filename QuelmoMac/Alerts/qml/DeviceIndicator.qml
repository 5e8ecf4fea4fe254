import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// The device an alert came from: a phone or a computer, coloured so that each device of the feed
// keeps its own colour; its name shows while the pointer rests on it.
SymbolIcon {
    id: root

    // {deviceId, deviceName, platform} of this alert, and every device of the feed around it.
    property var deviceInfo: ({})
    property var allDeviceInfos: []

    readonly property int colorIndex: AlertRules.deviceColorIndex(deviceInfo ? deviceInfo.deviceId || "" : "",
                                                                   allDeviceInfos || [])
    readonly property string tooltip: deviceInfo && typeof deviceInfo.deviceName === "string"
                                      ? deviceInfo.deviceName : "Unknown device"

    name: deviceInfo && deviceInfo.platform === "ios" ? "iphone" : "laptopcomputer"
    size: 9
    weight: Font.DemiBold
    color: colorIndex < 0 ? Theme.textTertiary : Theme.hex(AlertRules.devicePalette[colorIndex])
    implicitWidth: size
    implicitHeight: size

    HoverHandler { id: hover }
    PlainToolTip {
        objectName: "deviceToolTip"
        visible: hover.hovered
        text: root.tooltip
    }
}
