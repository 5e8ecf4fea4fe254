import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Blocklist

// The sheet in which a domain is typed and blocked. It only trims and lower-cases the text; the
// view model checks it. It closes itself once the domain is stored, and otherwise stays open
// with the text and the view model's message for the add, shown here only. The message goes
// once it is stale: when the text changes, and when the sheet closes or opens.
QuelmoSheet {
    id: sheet

    property var viewModel: null
    property string newDomain: ""
    property bool isAdding: false

    // Spaces and tabs at both ends, not line breaks.
    function trimmed(text) {
        return text.replace(/^[ \t]+|[ \t]+$/g, "")
    }

    function submit() {
        if (isAdding)
            return
        const domain = trimmed(newDomain).toLowerCase()
        if (domain.length === 0)
            return
        isAdding = true
        viewModel.startAddRule(domain)
    }

    title: "Block a Domain"
    width: 400
    onAboutToShow: {
        newDomain = ""
        isAdding = false
        if (viewModel)
            viewModel.clearAddRuleError()
    }
    onClosed: if (viewModel) viewModel.clearAddRuleError()
    onNewDomainChanged: if (viewModel && opened) viewModel.clearAddRuleError()
    onOpened: field.forceActiveFocus()

    Connections {
        target: sheet.viewModel
        function onAddRuleFinished(stored) {
            sheet.isAdding = false
            if (stored) {
                sheet.newDomain = ""
                sheet.close()
            }
        }
    }

    contentItem: ColumnLayout {
        spacing: 16

        ColumnLayout {
            Layout.margins: 24
            Layout.fillWidth: true
            spacing: 16

            QuelmoText {
                heading: true
                text: "Block a Domain"
                font: Theme.tracked(Theme.serif20, -0.3)
                color: Theme.textPrimary
            }
            QuelmoText {
                text: "SUBDOMAINS INCLUDED AUTOMATICALLY"
                font: Theme.tracked(Theme.mono11Medium, 1.2)
                color: Theme.textTertiary
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 0.5
                color: Theme.border
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: entry.implicitHeight + 16
                radius: 8
                color: Theme.backgroundAlt
                border.width: 1
                border.color: Theme.borderStrong

                RowLayout {
                    id: entry
                    anchors.fill: parent
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    spacing: 0
                    Text {
                        textFormat: Text.PlainText
                        Layout.leftMargin: 10
                        text: "https://"
                        font: Theme.monoFont(14)
                        color: Theme.textTertiary
                    }
                    TextField {
                        id: field
                        objectName: "domainField"
                        Accessible.name: "Domain to block"
                        Layout.fillWidth: true
                        text: sheet.newDomain
                        onTextEdited: sheet.newDomain = text
                        placeholderText: "example.com"
                        placeholderTextColor: Theme.textTertiary
                        font: Theme.monoFont(14)
                        color: Theme.textPrimary
                        selectionColor: Theme.alpha(Theme.accent, 0.3)
                        selectedTextColor: Theme.textPrimary
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                        leftPadding: 2
                        rightPadding: 4
                        topPadding: 0
                        bottomPadding: 0
                        background: null
                        // Return does nothing: only the button blocks.
                        Keys.onReturnPressed: event => event.accepted = true
                        Keys.onEnterPressed: event => event.accepted = true
                    }
                    QuelmoPressable {
                        objectName: "clearButton"
                        visible: sheet.newDomain.length > 0
                        Layout.rightMargin: 10
                        implicitWidth: 14
                        implicitHeight: 14
                        cornerRadius: 7
                        // Reached with Tab; a click leaves the keyboard in the field.
                        focusPolicy: Qt.TabFocus
                        Accessible.name: "Clear"
                        onClicked: {
                            sheet.newDomain = ""
                            field.forceActiveFocus()
                        }
                        SymbolIcon {
                            anchors.centerIn: parent
                            width: 14
                            height: 14
                            name: "xmark.circle.fill"
                            size: 12
                            color: Theme.textTertiary
                        }
                    }
                }
                FocusRing { target: field; cornerRadius: 8 }
            }

            RowLayout {
                Layout.fillWidth: true
                // The two share the row equally.
                QuelmoSecondaryButton {
                    objectName: "cancelButton"
                    Layout.preferredWidth: 1
                    text: "Cancel"
                    onClicked: sheet.close()
                }
                QuelmoPrimaryButton {
                    id: blockButton
                    objectName: "blockButton"
                    Layout.preferredWidth: 1
                    text: "Block Domain"
                    enabled: sheet.trimmed(sheet.newDomain).length > 0 && !sheet.isAdding
                    isBusy: sheet.isAdding
                    onClicked: sheet.submit()
                }
            }

            // Said as it appears, while the keyboard stays on the button.
            QuelmoMessage {
                objectName: "sheetError"
                Layout.fillWidth: true
                text: sheet.viewModel ? sheet.viewModel.addRuleError : ""
                font: Theme.body14
                color: Theme.dangerText
                // A long domain in the message has no spaces to break at.
                wrapMode: Text.Wrap
            }
        }
    }
}
