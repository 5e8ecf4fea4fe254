import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.PartnerDetail
import Quelmo.Settings

// A watched person's DNS filters, read-only: adult content, safe browsing and safe search with
// its engines, as ON or OFF pills, for the person's most recently seen device, which it names.
Rectangle {
    id: root

    property string protectedUserId
    // Whose page it is, for a screen reader: "Maya Chen's Filters".
    property string partnerName
    // Made by the screen unless one is handed in (tests, pictures).
    property PartnerDetailViewModel viewModel: null
    property bool loadsOnShow: true

    signal back()

    color: Theme.background

    Component { id: ownViewModel; PartnerDetailViewModel {} }
    Component.onCompleted: {
        if (!root.viewModel)
            root.viewModel = ownViewModel.createObject(root, { protectedUserId: root.protectedUserId })
        if (root.loadsOnShow)
            root.viewModel.appear()
    }

    readonly property bool isLoading: !!viewModel && viewModel.isLoading
    readonly property var config: viewModel ? viewModel.filterDevice : undefined
    readonly property bool hasConfig: config !== undefined && config !== null

    component Hairline: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    component SettingRow: RowLayout {
        id: settingRow
        property string title
        property string description
        property bool isOn
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.topMargin: 14
        Layout.bottomMargin: 14
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            QuelmoText {
                text: settingRow.title
                font: Theme.tracked(Theme.body16Medium, -0.2)
                color: Theme.textPrimary
            }
            QuelmoText {
                Layout.fillWidth: true
                text: settingRow.description
                font: Theme.body14
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
            }
        }
        StatusPill {
            objectName: "pill-" + settingRow.title
            subject: settingRow.title
            status: settingRow.isOn ? "on" : "off"
            tintColor: Theme.accent
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PartnerScreenHeader {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            title: "Filters"
            spokenTitle: root.partnerName !== "" ? root.partnerName + "'s Filters" : ""
            subtitle: "Read-only DNS filter settings"
            isLoading: root.isLoading
            onBack: root.back()
            onRefresh: root.viewModel.reload()
        }
        LoadErrorNote { message: root.viewModel ? root.viewModel.errorMessage : "" }
        Hairline {}

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: root.isLoading
            QuelmoSpinner {
                objectName: "filtersSpinner"
                anchors.centerIn: parent
                running: parent.visible
                color: Theme.accent
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !root.isLoading && !root.hasConfig
            EmptyStateView {
                objectName: "noDevice"
                anchors.centerIn: parent
                width: parent.width
                icon: "antenna.radiowaves.left.and.right.slash"
                headline: "No device found"
                caption: "Filter settings will appear once a device is registered."
            }
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !root.isLoading && root.hasConfig
            clip: true
            contentHeight: list.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollToFocus { flickable: scroller }

            ColumnLayout {
                id: list
                x: 24
                width: scroller.width - 48
                spacing: 0

                // Which of the person's devices these settings belong to.
                MiddleElidedText {
                    objectName: "deviceName"
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    fullText: root.hasConfig ? "Settings of " + root.config.name : ""
                    font: Theme.mono10Semibold
                    color: Theme.textTertiary
                }
                SettingRow {
                    title: "Adult Content Filter"
                    description: "Block explicit and adult websites via parental control list."
                    isOn: root.hasConfig && root.config.parental
                }
                Hairline {}
                SettingRow {
                    title: "Safe Browsing"
                    description: "Block known malware, phishing, and scam domains."
                    isOn: root.hasConfig && root.config.safeBrowsing
                }
                Hairline {}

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
                    StatusPill {
                        objectName: "safeSearchPill"
                        subject: "Safe search"
                        status: root.hasConfig && root.config.safeSearch.enabled ? "on" : "off"
                        tintColor: Theme.info
                    }
                }
                QuelmoText {
                    Layout.bottomMargin: 12
                    text: "Enforce safe search on supported engines."
                    font: Theme.body14
                    color: Theme.textSecondary
                }
                Hairline { visible: engines.visible }
                ColumnLayout {
                    id: engines
                    objectName: "engines"
                    Layout.fillWidth: true
                    visible: root.hasConfig && root.config.safeSearch.enabled
                    spacing: 0
                    Repeater {
                        model: root.viewModel ? root.viewModel.safeSearchEngines : []
                        delegate: ColumnLayout {
                            id: engineRow
                            required property var modelData
                            readonly property bool isOn: root.hasConfig && root.config.safeSearch[modelData.id] === true
                            objectName: "engineRow-" + modelData.id
                            Layout.fillWidth: true
                            spacing: 0
                            RowLayout {
                                Layout.fillWidth: true
                                Layout.topMargin: 6
                                Layout.bottomMargin: 6
                                SafeSearchEngineChip {
                                    engine: engineRow.modelData
                                    isOn: engineRow.isOn
                                }
                                Item { Layout.fillWidth: true }
                                StatusPill {
                                    subject: engineRow.modelData.name || ""
                                    status: engineRow.isOn ? "on" : "off"
                                    tintColor: Theme.info
                                }
                            }
                            Hairline {}
                        }
                    }
                }
                Item { implicitHeight: 24 }
            }
        }
    }
}
