import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Alerts

// The reply box of the alert screens: a field that grows from one to five lines and a SEND
// button. Return (without Shift) asks to send too; the screen decides whether a send starts.
Rectangle {
    id: root

    property alias text: field.text
    property string prompt
    // Any send of the screen is under way: the button shows the spinner and waits.
    property bool isSending: false
    readonly property bool hasText: AlertRules.hasText(field.text)
    readonly property bool canSend: hasText && !isSending
    readonly property bool fieldFocused: field.activeFocus

    // The send button was pressed, or Return in the field.
    signal send()

    function focusField() { field.forceActiveFocus() }
    function dropFocus() { if (field.activeFocus) field.focus = false }

    implicitWidth: 320
    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: Theme.warmSurface
    border.width: Theme.hairline(Screen.devicePixelRatio)
    border.color: fieldFocused ? Theme.alpha(Theme.accent, 0.3) : Theme.borderStrong
    Behavior on border.color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }

    // Around the box while the keyboard brought the focus into the field.
    FocusRing { target: field; cornerRadius: 10 }

    RowLayout {
        id: row
        x: 12
        y: 12
        width: root.width - 24
        spacing: 10

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            readonly property real lineHeight: fontMetrics.lineSpacing
            Layout.preferredHeight: Math.min(field.implicitHeight, Math.ceil(lineHeight * 5))
            clip: true
            contentWidth: width
            contentHeight: field.implicitHeight
            boundsBehavior: Flickable.StopAtBounds

            FontMetrics { id: fontMetrics; font: field.font }

            TextArea.flickable: TextArea {
                id: field
                objectName: "composerField"
                // Named by the prompt it shows while empty ("Reply to Ben..."): the text area's
                // own description is its placeholder, which the prompt is not.
                Accessible.name: root.prompt
                padding: 0
                wrapMode: TextEdit.Wrap
                font: Theme.systemFont(14)
                color: Theme.textPrimary
                selectionColor: Theme.alpha(Theme.accent, 0.3)
                selectedTextColor: Theme.textPrimary
                background: null
                Keys.onReturnPressed: event => root.submit(event)
                Keys.onEnterPressed: event => root.submit(event)
                // Tab and Backtab leave the box, as from any other control, instead of typing
                // a tab: the keyboard is never held in it.
                Keys.onTabPressed: event => root.leave(event, true)
                Keys.onBacktabPressed: event => root.leave(event, false)

                // The prompt names another person: a plain text of its own, since the field's
                // placeholder would read it as markup.
                Text {
                    objectName: "composerPrompt"
                    textFormat: Text.PlainText
                    width: field.width
                    text: root.prompt
                    font: field.font
                    color: Theme.textSecondary
                    elide: Text.ElideRight
                    visible: !field.length && !field.preeditText
                }
            }
        }

        T.AbstractButton {
            id: sendButton
            objectName: "sendButton"
            Layout.alignment: Qt.AlignVCenter
            enabled: root.canSend
            // Pressing it leaves the keyboard in the field, as Return would.
            focusPolicy: Qt.NoFocus
            implicitWidth: Math.max(sendLabel.implicitWidth, 20)
            implicitHeight: 20
            Accessible.name: "Send"
            onClicked: root.send()

            contentItem: Item {
                Text {
                    id: sendLabel
                    textFormat: Text.PlainText
                    objectName: "sendLabel"
                    visible: !root.isSending
                    anchors.centerIn: parent
                    text: "SEND"
                    font: Theme.tracked(Theme.mono11Medium, 1.2)
                    color: root.canSend ? Theme.accentText : Theme.alpha(Theme.textTertiary, 0.5)
                }
                SendingSpinner {
                    objectName: "sendSpinner"
                    visible: root.isSending
                    anchors.centerIn: parent
                }
            }
        }
    }

    function leave(event, forward) {
        const next = field.nextItemInFocusChain(forward)
        if (next && next !== field)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
        event.accepted = true
    }

    function submit(event) {
        if (event.modifiers & Qt.ShiftModifier) {
            event.accepted = false
            return
        }
        event.accepted = true
        root.send()
    }
}
