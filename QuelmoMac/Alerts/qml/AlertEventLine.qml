import QtQuick
import Quelmo.Design
import Quelmo.Alerts

// The one-line statement of an alert: a switch with its states, the application's removal, a
// domain, service or safe-search change with its chip, or else the alert's own message. A screen
// reader reads the line in words; inside a control that says it, give `Accessible.ignored: true`.
Item {
    id: root

    // The alert map of a feed item (see AlertItems.h).
    property var alert: ({})
    readonly property var line: AlertRules.eventLine(alert || ({}))
    readonly property string kind: line.kind
    Accessible.role: Accessible.StaticText
    Accessible.name: AlertRules.eventWords(alert || ({}))

    implicitWidth: loader.item ? loader.item.implicitWidth : 0
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    Loader {
        id: loader
        width: root.width
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: {
            const kinds = { state: stateLine, uninstalled: uninstalledLine, domain: listLine, service: listLine,
                            safeSearch: safeSearchLine, message: messageLine }
            return kinds[root.kind] || null
        }
    }

    component Arrow: SymbolIcon {
        name: "arrow.right"
        size: 7
        weight: Font.Bold
        color: Theme.textTertiary
    }

    Component {
        id: stateLine
        Row {
            spacing: 5
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.line.title
                font: Theme.systemFont(12, Font.Medium)
                color: Theme.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.line.from
                font: Theme.mono10Semibold
                color: Theme.textTertiary
            }
            Arrow { anchors.verticalCenter: parent.verticalCenter }
            Rectangle {
                objectName: "stateBadge"
                readonly property color stateColor: Theme[root.line.stateRole]
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: badge.implicitWidth + 14
                implicitHeight: badge.implicitHeight + 8
                radius: 4
                color: Theme.alpha(Theme.inverse, 0.05)
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.alpha(Theme.inverse, 0.08)
                Row {
                    id: badge
                    anchors.centerIn: parent
                    spacing: 4
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: root.line.symbol
                        size: 10
                        weight: Font.Medium
                        color: parent.parent.stateColor
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.line.to
                        font: Theme.mono10Semibold
                        color: Theme.textColor(parent.parent.stateColor)
                    }
                }
            }
        }
    }

    Component {
        id: uninstalledLine
        Text {
            textFormat: Text.PlainText
            text: root.line.title
            font: Theme.systemFont(12, Font.Medium)
            color: Theme.dangerText
        }
    }

    Component {
        id: listLine
        Row {
            spacing: 6
            Text {
                id: verb
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.line.verb
                font: Theme.systemFont(12, Font.Medium)
                color: Theme.textPrimary
            }
            AlertChip {
                objectName: "eventChip"
                anchors.verticalCenter: parent.verticalCenter
                // A long domain gives way in the chip; the verb and the detail stay whole.
                maximumWidth: root.width > 0 ? root.width - verb.implicitWidth - 6
                                               - (detail.visible ? detail.implicitWidth + 6 : 0) : Infinity
                readonly property bool isDomain: root.kind === "domain"
                tint: isDomain ? Theme.inverse : Theme.warningStrong
                fillOpacity: isDomain ? 0.05 : 0.06
                borderOpacity: isDomain ? 0.08 : 0.12
                placeholderOpacity: isDomain ? 0.12 : 0.15
                alwaysShowIcon: isDomain
                faviconUrl: root.line.faviconUrl
                name: root.line.name
            }
            Text {
                id: detail
                textFormat: Text.PlainText
                objectName: "eventDetail"
                visible: typeof root.line.detail === "string"
                anchors.verticalCenter: parent.verticalCenter
                text: visible ? root.line.detail : ""
                font: Theme.mono10Semibold
                color: Theme.textTertiary
            }
        }
    }

    Component {
        id: safeSearchLine
        Row {
            spacing: 6
            AlertChip {
                anchors.verticalCenter: parent.verticalCenter
                maximumWidth: root.width > 0 ? root.width - switchRow.implicitWidth - 6 : Infinity
                tint: Theme.info
                faviconUrl: root.line.faviconUrl
                name: root.line.name
                suffix: "SAFE MODE"
            }
            Row {
                id: switchRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                readonly property bool switchedOn: root.line.to === "ON"
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.line.from
                    font: Theme.mono10Semibold
                    color: parent.switchedOn ? Theme.textTertiary : Theme.infoText
                }
                Arrow { anchors.verticalCenter: parent.verticalCenter }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.line.to
                    font: Theme.mono10Semibold
                    color: parent.switchedOn ? Theme.infoText : Theme.textTertiary
                }
            }
        }
    }

    Component {
        id: messageLine
        Text {
            text: root.line.message
            font: Theme.caption12
            color: Theme.textSecondary
            maximumLineCount: 1
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
}
