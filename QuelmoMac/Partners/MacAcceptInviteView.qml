import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Partners

// The sheet in which the user enters a partner's six-character code. The code is kept
// upper-case and at most six characters long; the button adds the partner through the view
// model and the sheet closes when that worked, else it stays with the view model's message,
// shown here only and gone once the code changes.
Rectangle {
    id: root

    // The partners screen's view model: submitInviteCode(code) → number,
    // addPartnerFinished(number, added), inviteError, clearInviteError().
    property var viewModel: null
    property string inviteCode: ""
    property bool isSubmitting: false
    // The number of this sheet's add in flight: an add an earlier sheet started ends unheard.
    property int submission: 0
    readonly property int characterCount: PartnersFormat.characterCount(inviteCode)

    // The sheet asks to be closed (after an add, or on Cancel).
    signal closeRequested()

    implicitWidth: 400
    implicitHeight: column.implicitHeight + 16
    color: Theme.background

    onInviteCodeChanged: {
        const kept = PartnersFormat.inviteInput(inviteCode)
        if (kept !== inviteCode)
            inviteCode = kept
        else if (viewModel)
            viewModel.clearInviteError()
    }

    function accept() {
        root.isSubmitting = true
        root.submission = root.viewModel.submitInviteCode(root.inviteCode)
    }

    Connections {
        target: root.viewModel
        function onAddPartnerFinished(submission, added) {
            if (!root.isSubmitting || submission !== root.submission)
                return
            root.isSubmitting = false
            if (added)
                root.closeRequested()
        }
    }

    ColumnLayout {
        id: column
        x: 24
        width: root.width - 48
        spacing: 0

        Column {
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.bottomMargin: 16
            spacing: 8
            SymbolIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "person.badge.plus"
                size: 28
                weight: Font.Light
                color: Theme.accent
            }
            QuelmoText {
                heading: true
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Accept invite"
                font: Theme.tracked(Theme.serif24, -0.5)
                color: Theme.textPrimary
            }
        }

        QuelmoText {
            Layout.bottomMargin: 8
            text: "ENTER YOUR PARTNER'S 6-CHARACTER CODE"
            font: Theme.tracked(Theme.mono11Medium, 1.2)
            color: Theme.textTertiary
        }

        Item {
            Layout.fillWidth: true
            implicitHeight: field.implicitHeight + 28
            Rectangle { // shadow
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                radius: 10
                color: Qt.rgba(0, 0, 0, 0.04)
            }
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: Theme.backgroundAlt
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.borderStrong
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: 0
                TextInput {
                    id: field
                    objectName: "codeField"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: root.inviteCode
                    onTextEdited: root.inviteCode = text
                    font: Theme.monoFont(18, Font.Medium)
                    color: Theme.textPrimary
                    selectionColor: Theme.accentTint
                    selectedTextColor: Theme.textPrimary
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    Accessible.name: "Partner's invite code"
                    // The example it shows while empty.
                    Accessible.description: codeExample.text
                    // Return sends a whole code, as the button below would.
                    onAccepted: if (acceptButton.enabled) root.accept()
                    clip: true
                    focus: true
                    // Tab comes back to it from the buttons below.
                    activeFocusOnTab: true
                    Text {
                        id: codeExample
                        textFormat: Text.PlainText
                        anchors.fill: parent
                        visible: field.text.length === 0
                        text: "ABC123"
                        font: field.font
                        color: Theme.textTertiary
                    }
                }
                T.AbstractButton {
                    objectName: "clearButton"
                    Layout.alignment: Qt.AlignVCenter
                    visible: root.inviteCode.length > 0
                    implicitWidth: 16
                    implicitHeight: 16
                    // Tab reaches it; a click leaves the keyboard where it is.
                    focusPolicy: Qt.TabFocus
                    Accessible.name: qsTr("Clear the code")
                    contentItem: SymbolIcon {
                        name: "xmark.circle.fill"
                        size: 14
                        color: Theme.textTertiary
                    }
                    FocusRing { cornerRadius: 8 }
                    // The button goes with the code: the keyboard stays in the field, to type anew.
                    onClicked: {
                        root.inviteCode = ""
                        field.forceActiveFocus()
                    }
                }
            }
            FocusRing { target: field; cornerRadius: 10 }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            visible: root.inviteCode.length > 0
            Item { Layout.fillWidth: true }
            QuelmoText {
                objectName: "counter"
                text: root.characterCount + "/6"
                font: Theme.mono10
                color: root.characterCount === 6 ? Theme.accentText : Theme.textTertiary
            }
        }

        QuelmoPrimaryButton {
            id: acceptButton
            objectName: "acceptButton"
            Layout.fillWidth: true
            Layout.topMargin: 16
            text: "Accept Invite"
            isBusy: root.isSubmitting
            enabled: root.characterCount >= 6 && !root.isSubmitting
            onClicked: root.accept()
        }

        // Said as it appears ("Invalid code."), while the keyboard stays where it is. Accept is
        // usable again as the words come, and takes the keyboard back: the words show after it,
        // or a screen reader cuts them short to say the button.
        QuelmoMessage {
            objectName: "sheetError"
            waitsForFocus: true
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: root.viewModel ? root.viewModel.inviteError : ""
            font: Theme.body14
            color: Theme.dangerText
            wrapMode: Text.WordWrap
        }

        T.AbstractButton {
            id: cancel
            objectName: "cancelButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            implicitWidth: cancelLabel.implicitWidth
            implicitHeight: cancelLabel.implicitHeight
            text: "Cancel"
            contentItem: Text {
                id: cancelLabel
                textFormat: Text.PlainText
                text: cancel.text
                font: Theme.body16
                color: Theme.accentText
            }
            FocusRing { cornerRadius: 2 }
            onClicked: root.closeRequested()
        }
    }
}
