import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Placeholder of an empty list: a faint symbol, a headline and an optional caption that fade in
// and rise 8 points once, shortly after the view appears.
Item {
    id: root

    property string icon
    property string headline
    property string caption
    property bool appeared: false

    Layout.fillWidth: true
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 40

    Column {
        id: column
        y: 40 + (root.appeared ? 0 : 8)
        width: root.width
        spacing: 12
        opacity: root.appeared ? 1 : 0

        Behavior on y { NumberAnimation { duration: Theme.easeOut045.duration; easing.type: Theme.easeOut045.easingType } }
        Behavior on opacity { NumberAnimation { duration: Theme.easeOut045.duration; easing.type: Theme.easeOut045.easingType } }

        SymbolIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: root.icon
            size: 32
            weight: Font.Light
            color: Theme.alpha(Theme.textTertiary, 0.5)
        }
        QuelmoText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.headline
            font: Theme.tracked(Theme.body16, -0.2)
            color: Theme.textSecondary
            wrapMode: Text.WordWrap
        }
        QuelmoText {
            x: 40
            width: parent.width - 80
            visible: root.caption.length > 0
            horizontalAlignment: Text.AlignHCenter
            text: root.caption
            font: Theme.body14
            color: Theme.textTertiary
            wrapMode: Text.WordWrap
        }
    }

    Timer {
        interval: 160
        running: !root.appeared
        onTriggered: root.appeared = true
    }
}
