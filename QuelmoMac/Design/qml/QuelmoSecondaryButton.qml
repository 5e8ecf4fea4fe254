import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design

// Outlined action button in one colour: the given `color`, else danger when destructive, else accent.
T.Button {
    id: control

    property bool isDestructive: false
    property var color: undefined
    readonly property color resolvedColor: (color !== undefined && color !== null)
                                           ? Theme.textColor(color) : (isDestructive ? Theme.dangerText : Theme.accentText)
    property real washOpacity: hovered && enabled ? 0.06 : 0

    Layout.fillWidth: true
    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 0
    topPadding: 16
    bottomPadding: 16
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    scale: down ? 0.96 : 1
    opacity: enabled ? 1 : Theme.disabledOpacity

    Behavior on washOpacity { NumberAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
    Behavior on scale { NumberAnimation { duration: Theme.pressSpring.duration; easing.type: Theme.pressSpring.easingType; easing.overshoot: Theme.pressSpring.overshoot } }

    contentItem: Text {
        textFormat: Text.PlainText
        text: control.text.toLocaleUpperCase()
        font: Theme.tracked(Theme.systemFont(13, Font.Medium), 1.2)
        color: control.resolvedColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 10
        color: Theme.alpha(control.resolvedColor, control.washOpacity)
        border.width: 1
        border.color: Theme.alpha(control.resolvedColor, 0.3)
    }

    FocusRing { cornerRadius: 10 }
}
