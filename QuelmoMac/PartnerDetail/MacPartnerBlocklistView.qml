import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts
import Quelmo.PartnerDetail

// A watched person's blocklist, read-only: lockdown, every blocked domain and service with its
// schedule and whether it is on. Its toggles and badges are pictures of the stored state.
Rectangle {
    id: root

    property string protectedUserId
    // Whose page it is, for a screen reader: "Maya Chen's Blocklist".
    property string partnerName
    // Made by the screen unless one is handed in (tests, pictures).
    property PartnerDetailViewModel viewModel: null
    // Whether showing the screen loads it (pictures hand in a filled view model).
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
    readonly property var rules: viewModel ? viewModel.ruleRows : []
    readonly property var services: viewModel ? viewModel.serviceRows : []

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    component EntryRow: RowLayout {
        id: entryRow
        required property var entry
        // "domain" or "service": the pill's colours.
        property string kind: "domain"
        readonly property color pillColor: kind === "domain" ? Theme.inverse : Theme.warningStrong
        readonly property var shades: kind === "domain" ? [0.05, 0.08, 0.12] : [0.06, 0.12, 0.15]

        objectName: "row-" + entry.name
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 10

        // The name gives way when the row is short of room; the badge and the switch keep theirs.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            Layout.minimumWidth: 72
            spacing: 3
            Rectangle {
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                implicitWidth: pill.implicitWidth + 20
                implicitHeight: pill.implicitHeight + 10
                radius: 6
                color: Theme.alpha(entryRow.pillColor, entryRow.shades[0])
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.alpha(entryRow.pillColor, entryRow.shades[1])
                RowLayout {
                    id: pill
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    spacing: 7
                    CachedAsyncImage {
                        implicitWidth: 14
                        implicitHeight: 14
                        cornerRadius: 3
                        url: entryRow.entry.iconUrl
                        placeholder: Rectangle {
                            width: 14
                            height: 14
                            radius: 3
                            color: Theme.alpha(entryRow.pillColor, entryRow.shades[2])
                        }
                    }
                    MiddleElidedText {
                        objectName: "entryName"
                        Layout.fillWidth: true
                        fullText: entryRow.entry.name
                        font: Theme.mono14
                        color: Theme.textPrimary
                    }
                }
            }
            TimestampLabel {
                visible: entryRow.entry.createdAt !== undefined
                date: entryRow.entry.createdAt !== undefined ? entryRow.entry.createdAt : new Date(0)
            }
        }
        Item { Layout.fillWidth: true }
        ScheduleBadge {
            summary: entryRow.entry.schedule
            spokenSummary: entryRow.entry.scheduleWords || ""
            subject: entryRow.entry.name
            zone: entryRow.entry.scheduleZone || ""
            isActive: true
            readOnly: true
        }
        // A picture of the stored switch: said, checked or not, as one that takes no input.
        MiniToggle {
            objectName: "toggle-" + entryRow.entry.name
            Accessible.name: "Block " + entryRow.entry.name
            implicitWidth: 34
            implicitHeight: 20
            knobSize: 16
            isOn: entryRow.entry.isActive
            enabled: false
        }
    }

    component Section: ColumnLayout {
        id: section
        property string heading
        property string kind
        property var entries: []
        Layout.fillWidth: true
        spacing: 0
        QuelmoText {
            heading: true
            Layout.topMargin: 16
            Layout.bottomMargin: 8
            text: section.heading
            font: Theme.tracked(Theme.monoFont(13, Font.DemiBold), 1.2)
            color: Theme.textPrimary
        }
        Divider {}
        Repeater {
            model: KeyedListModel { items: section.entries }
            delegate: ColumnLayout {
                required property var entry
                Layout.fillWidth: true
                spacing: 0
                EntryRow { entry: parent.entry; kind: section.kind }
                Divider {}
            }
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
            title: "Blocklist"
            spokenTitle: root.partnerName !== "" ? root.partnerName + "'s Blocklist" : ""
            subtitle: "Read-only view of blocked domains and services"
            isLoading: root.isLoading
            onBack: root.back()
            onRefresh: root.viewModel.reload()
        }
        LoadErrorNote { message: root.viewModel ? root.viewModel.errorMessage : "" }
        Divider {}

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: content.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollToFocus { flickable: scroller }

            ColumnLayout {
                id: content
                x: 24
                width: scroller.width - 48
                spacing: 0

                ColumnLayout {
                    objectName: "lockdownBlock"
                    Layout.fillWidth: true
                    visible: !!root.viewModel && root.viewModel.lockdownEnabled
                    spacing: 0
                    Column {
                        Layout.topMargin: 16
                        spacing: 2
                        QuelmoText {
                            heading: true
                            text: "LOCKDOWN MODE"
                            font: Theme.tracked(Theme.monoFont(15, Font.DemiBold), 1.2)
                            color: Theme.textPrimary
                        }
                        SinceLabel {
                            objectName: "lockdownSince"
                            visible: !!root.viewModel && root.viewModel.lockdownEnabledAt !== undefined
                            date: visible ? root.viewModel.lockdownEnabledAt : new Date()
                            prefix: "Active since "
                            font: Theme.systemFont(11)
                            color: Theme.textTertiary
                        }
                    }
                    Divider { Layout.topMargin: 12 }
                }

                QuelmoSpinner {
                    objectName: "blocklistSpinner"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 40
                    Layout.bottomMargin: 40
                    visible: root.isLoading
                    running: visible
                    color: Theme.accent
                }

                Section {
                    objectName: "domainsSection"
                    visible: !root.isLoading && root.rules.length > 0
                    heading: "BLOCKED DOMAINS"
                    kind: "domain"
                    entries: root.rules
                }
                Divider {
                    visible: !root.isLoading && root.services.length > 0
                    Layout.topMargin: 12
                }
                Section {
                    objectName: "servicesSection"
                    visible: !root.isLoading && root.services.length > 0
                    heading: "BLOCKED SERVICES"
                    kind: "service"
                    entries: root.services
                }

                Column {
                    objectName: "emptyState"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 40
                    visible: !root.isLoading && root.rules.length === 0 && root.services.length === 0
                    spacing: 8
                    QuelmoText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "No blocked items"
                        font: Theme.tracked(Theme.body16, -0.2)
                        color: Theme.textSecondary
                    }
                    QuelmoText {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Domains and services will appear here once added."
                        font: Theme.body14
                        color: Theme.textTertiary
                    }
                }
                Item { implicitHeight: 24 }
            }
        }
    }
}
