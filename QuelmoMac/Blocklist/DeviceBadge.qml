import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Blocklist

// The tag of an entry that tells on which of the user's devices it applies; a click opens a
// picker in which each device is switched on or off. Every switch reports the whole new list.
T.AbstractButton {
    id: badge

    // The entry's list as stored: null means every device.
    property var deviceIds: null
    // [{id, deviceName, platform}] in the caller's order.
    property var allDevices: []
    property string thisDeviceId: ""
    // The entry (a domain, a service) whose devices it tells: the badge, its picker and its
    // switches name it.
    property string entryName
    readonly property bool showPopover: picker.opened

    signal update(var deviceIds)

    readonly property var mode: Blocklist.badgeMode(deviceIds, allDevices, thisDeviceId)

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 6
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: entryName.length > 0 ? "Devices for " + entryName : "Devices"
    // What the symbol and the count show.
    Accessible.description: mode.kind === "all" ? "All devices"
                          : mode.kind === "thisDevice" ? "This computer"
                          : mode.kind === "count" ? (mode.count === 1 ? "1 other device" : mode.count + " other devices")
                          : "No device"
    onClicked: picker.open()

    FocusRing { radius: 0 }

    background: Rectangle {
        color: Theme.alpha(Theme.textPrimary, 0.04)
        border.width: Theme.hairline(Screen.devicePixelRatio)
        border.color: Theme.alpha(Theme.textPrimary, 0.06)
    }

    contentItem: Item {
        Row {
            id: label
            objectName: "badgeLabel"
            anchors.centerIn: parent
            spacing: 3
            readonly property color tint: badge.mode.kind === "all" ? Theme.hex("4A7BC7")
                                        : badge.mode.kind === "thisDevice" ? Theme.accent
                                        : badge.mode.kind === "count" ? Theme.textTertiary
                                        : Theme.alpha(Theme.textTertiary, 0.5)
            SymbolIcon {
                objectName: "badgeSymbol"
                anchors.verticalCenter: parent.verticalCenter
                width: 11
                height: 11
                size: 9
                weight: Font.DemiBold
                name: badge.mode.kind === "none" ? "desktopcomputer"
                    : badge.mode.kind === "count" ? badge.mode.symbol : "laptopcomputer"
                color: label.tint
            }
            Text {
                textFormat: Text.PlainText
                objectName: "badgeCount"
                anchors.verticalCenter: parent.verticalCenter
                visible: badge.mode.kind === "count"
                text: String(badge.mode.count)
                font: Theme.monoFont(9, Font.DemiBold)
                color: label.tint
            }
        }
    }

    T.Popup {
        id: picker
        objectName: "devicePicker"
        y: badge.height + 4
        x: Math.min(0, badge.width - width)
        // Kept inside the window, moved where it would run past an edge.
        margins: 8
        width: 240
        padding: 12
        // The keyboard goes into the picker while it is open; Escape closes it.
        focus: true
        implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, contentHeight + topPadding + bottomPadding)

        // Filled once, when it opens: the caller's list may change while it is open.
        property var selectedIds: []

        // Closed with the keyboard in it (Escape), or with the keyboard left nowhere (a click
        // outside): the badge that opened it has it again, with its ring after a key.
        property bool openerHadKeyboard: false
        property bool hadKeyboard: false
        Component.onCompleted: contentItem.parent.Accessible.name = Qt.binding(() => badge.Accessible.name)
        onAboutToShow: {
            selectedIds = Blocklist.effectiveDeviceIds(badge.deviceIds, badge.allDevices)
            openerHadKeyboard = badge.activeFocus
        }
        // Opened by a key, the first switch has the keyboard, with its ring.
        onOpened: {
            const first = devices.count > 0 ? devices.itemAt(0).toggle : null
            if (first && KeyboardFocus.fromKeyboard())
                first.forceActiveFocus(Qt.TabFocusReason)
        }
        onAboutToHide: hadKeyboard = picker.activeFocus
        onClosed: {
            const now = badge.Window.activeFocusItem
            const lost = !now || now === badge.Window.contentItem
            if ((hadKeyboard || (openerHadKeyboard && lost)) && badge.visible && badge.enabled)
                badge.forceActiveFocus(KeyboardFocus.reason())
        }

        function toggle(id) {
            const next = selectedIds.slice()
            const at = next.indexOf(id)
            if (at >= 0)
                next.splice(at, 1)
            else
                next.push(id)
            selectedIds = next
            badge.update(next)
        }

        background: Rectangle {
            color: Theme.backgroundAlt
            radius: 8
            border.width: Theme.hairline(Screen.devicePixelRatio)
            border.color: Theme.borderStrong
        }

        contentItem: ColumnLayout {
            spacing: 8
            QuelmoText {
                heading: true
                text: "ACTIVE ON"
                font: Theme.tracked(Theme.monoFont(10, Font.DemiBold), 1.2)
                color: Theme.textTertiary
            }
            Repeater {
                id: devices
                model: badge.allDevices
                delegate: RowLayout {
                    required property var modelData
                    readonly property Item toggle: deviceSwitch
                    objectName: "deviceRow-" + modelData.id
                    Layout.fillWidth: true
                    spacing: 8
                    Item {
                        implicitWidth: 20
                        implicitHeight: 14
                        SymbolIcon {
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            size: 12
                            name: modelData.platform === "ios" ? "iphone" : "laptopcomputer"
                            color: Theme.textSecondary
                        }
                    }
                    MiddleElidedText {
                        Layout.fillWidth: true
                        // The switch beside it says it.
                        Accessible.ignored: true
                        fullText: modelData.deviceName ? modelData.deviceName : "Unknown"
                        font: Theme.monoFont(12)
                        color: Theme.textPrimary
                    }
                    MiniToggle {
                        id: deviceSwitch
                        objectName: "deviceSwitch"
                        isOn: picker.selectedIds.indexOf(modelData.id) >= 0
                        Accessible.name: (badge.entryName.length > 0 ? "Block " + badge.entryName + " on " : "Active on ")
                                         + (modelData.deviceName ? modelData.deviceName : "Unknown")
                        onClicked: picker.toggle(modelData.id)
                    }
                }
            }
        }
    }
}
