import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Settings

// This machine's DNS filters: the adult-content filter, safe browsing and safe search per engine.
// A click moves its switch at once; the switch stays busy until its save ends, and a failed save
// puts it back and says why under the list.
Item {
    id: root

    // Made anew with the screen, so leaving the destination drops its state.
    property MacFilterSettingsViewModel viewModel: MacFilterSettingsViewModel {}

    Component.onCompleted: viewModel.load()

    // A switch takes no click while its save runs, nor while the stored filters are unknown.
    function busy(key) { return root.viewModel.loadFailed || root.viewModel.togglingKeys.indexOf(key) >= 0 }

    component Hairline: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    component FilterRow: Item {
        id: row
        property string title
        property string description
        property string key
        property bool isOn

        objectName: "filterRow-" + key
        Layout.fillWidth: true
        implicitHeight: rowContent.implicitHeight + 28

        HoverHighlight { cornerRadius: 0; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
        RowLayout {
            id: rowContent
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: row.title
                    font: Theme.tracked(Theme.body16Medium, -0.2)
                    color: Theme.textPrimary
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: row.description
                    font: Theme.body14
                    color: Theme.textSecondary
                    wrapMode: Text.WordWrap
                }
            }
            MiniToggle {
                objectName: "toggle-" + row.key
                Accessible.name: row.title
                Accessible.description: row.description
                isOn: row.isOn
                enabled: !root.busy(row.key)
                onClicked: root.viewModel.clickFilter(row.key)
            }
        }
    }

    component EngineRow: Item {
        id: engineRow
        required property var modelData
        readonly property bool isOn: root.viewModel.engineSwitches[modelData.id] === true

        objectName: "engineRow-" + modelData.id
        Layout.fillWidth: true
        implicitHeight: chip.implicitHeight + 12

        HoverHighlight { cornerRadius: 0; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
        SafeSearchEngineChip {
            id: chip
            anchors.verticalCenter: parent.verticalCenter
            engine: engineRow.modelData
            isOn: engineRow.isOn
        }
        MiniToggle {
            objectName: "toggle-" + engineRow.modelData.id
            Accessible.name: "Safe search on " + engineRow.modelData.name
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            isOn: engineRow.isOn
            enabled: !root.busy(engineRow.modelData.id)
            onClicked: root.viewModel.clickEngine(engineRow.modelData.id)
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            spacing: 2
            QuelmoText {
                heading: true
                text: "Filters"
                font: Theme.tracked(Theme.displayItalic36, -1)
                color: Theme.textPrimary
            }
            QuelmoText {
                text: "Control default DNS protection filters"
                font: Theme.body14
                color: Theme.textSecondary
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            QuelmoSpinner {
                objectName: "filtersLoading"
                anchors.centerIn: parent
                visible: root.viewModel.isLoading
                running: visible
                implicitWidth: 28
                implicitHeight: 28
                color: Theme.accent
            }

            ScrollToFocus { flickable: scroll.contentItem }
            ScrollView {
                id: scroll
                objectName: "filterList"
                anchors.fill: parent
                visible: !root.viewModel.isLoading
                contentWidth: availableWidth
                // The bar stays visible while the list is longer than the screen.
                ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded

                ColumnLayout {
                    width: scroll.availableWidth
                    spacing: 0

                    FilterRow {
                        title: "Adult Content Filter"
                        description: "Block explicit and adult websites via parental control list."
                        key: "parental"
                        isOn: root.viewModel.parental
                    }
                    FilterRow {
                        title: "Safe Browsing"
                        description: "Block known malware, phishing, and scam domains."
                        key: "safe_browsing"
                        isOn: root.viewModel.safeBrowsing
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.leftMargin: 24
                        Layout.rightMargin: 24
                        Layout.bottomMargin: 24
                        spacing: 0

                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 20
                            Layout.bottomMargin: 4
                            QuelmoText {
                                heading: true
                                Layout.fillWidth: true
                                text: "SAFE SEARCH"
                                font: Theme.tracked(Theme.monoFont(13, Font.DemiBold), 1.2)
                                color: Theme.textPrimary
                            }
                            MiniToggle {
                                objectName: "toggle-safe_search_all"
                                Accessible.name: "Safe search on every engine"
                                isOn: root.viewModel.allEnginesOn
                                enabled: !root.busy("safe_search_all")
                                onClicked: root.viewModel.clickSafeSearchAll()
                            }
                        }
                        QuelmoText {
                            Layout.bottomMargin: 12
                            text: "Enforce safe search on supported engines."
                            font: Theme.body14
                            color: Theme.textSecondary
                        }
                        Hairline {}
                        Repeater {
                            model: root.viewModel.engines
                            delegate: ColumnLayout {
                                required property var modelData
                                Layout.fillWidth: true
                                spacing: 0
                                EngineRow { modelData: parent.modelData }
                                Hairline {}
                            }
                        }
                    }
                }
            }
        }

        RowLayout {
            objectName: "filtersLoadFailed"
            visible: root.viewModel.loadFailed
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 8
            spacing: 12
            QuelmoMessage {
                objectName: "filtersLoadFailedText"
                Layout.fillWidth: true
                text: root.viewModel.loadFailed ? "Your filters couldn't be loaded, so they can't be changed until they are." : ""
                font: Theme.body14
                color: Theme.warningStrong
                wrapMode: Text.WordWrap
            }
            QuelmoTextButton {
                objectName: "retryLoadButton"
                text: "Try again"
                onClicked: root.viewModel.load()
            }
        }

        QuelmoMessage {
            objectName: "filtersError"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 8
            text: root.viewModel.errorMessage
            font: Theme.body14
            color: Theme.dangerText
            wrapMode: Text.WordWrap
        }
    }
}
