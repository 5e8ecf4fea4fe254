import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design

// Filled action button: white upper-case label on the accent (or danger) colour, full width.
// A disabled button is drawn faded, as this desktop shows controls that take no input; while
// `isBusy` a white spinner stands in for the label at full strength (disable the button meanwhile).
T.Button {
    id: control

    property bool isDestructive: false
    property bool isBusy: false
    readonly property color fillColor: isDestructive ? Theme.dangerFill : Theme.accentFill
    // Slightly darker while the pointer is over it (a disabled button does not react).
    property real brightness: hovered && enabled ? -0.05 : 0

    Layout.fillWidth: true
    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 0
    topPadding: 16
    bottomPadding: 16
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    scale: down ? 0.96 : 1
    opacity: enabled || isBusy ? 1 : Theme.disabledOpacity

    Behavior on brightness { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    Behavior on scale { NumberAnimation { duration: Theme.pressSpring.duration; easing.type: Theme.pressSpring.easingType; easing.overshoot: Theme.pressSpring.overshoot } }

    contentItem: Text {
        textFormat: Text.PlainText
        text: control.isBusy ? "" : control.text.toLocaleUpperCase()
        font: Theme.tracked(Theme.systemFont(13, Font.Medium), 1.2)
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 10
        color: Qt.rgba(Math.max(0, control.fillColor.r + control.brightness),
                       Math.max(0, control.fillColor.g + control.brightness),
                       Math.max(0, control.fillColor.b + control.brightness), 1)
    }

    QuelmoSpinner {
        objectName: "busySpinner"
        anchors.centerIn: parent
        onFill: true
        visible: control.isBusy
        running: visible
    }
    FocusRing { cornerRadius: 10 }
}
