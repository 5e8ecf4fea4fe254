import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts
import Quelmo.Partners
import Quelmo.PartnerDetail
import Quelmo.Shell

// The Home destination: the header with the protection status, then the hero (mascot, protection
// time or last activity, this week), the Getting Started steps, the two activity feeds and the
// cards of the people the user watches. Everything comes from the view model and the two
// protection managers; the screen's only request is a load, each time its page is shown and on
// the refresh button.
//
// It is the first page of the Home destination's stack: the whole feeds and the partner pages are
// pushed over it and their back buttons pop; alerts are opened through `alertChosen` (the main
// window pushes them) and their back returns to this page.
Rectangle {
    id: root

    property var viewModel: null
    property var proxyManager: null
    property var contentFilterManager: null

    // Asks the window to switch the sidebar to a destination ("Partners", "Blocklist").
    signal switchTab(string item)
    // An alert of a feed was chosen (a feed item map, see Quelmo.Alerts).
    signal alertChosen(var item)

    // Both configurations switched on: the getting-started step is done.
    readonly property bool isSwitchedOn: !!root.proxyManager && root.proxyManager.isEnabled
                                         && !!root.contentFilterManager && root.contentFilterManager.isEnabled
    // What the status line says: switched on is not enough, the daemons must protect the machine
    // (the DNS proxy manager's protectionStatus).
    readonly property string protectionStatus: root.isSwitchedOn ? root.proxyManager.protectionStatus : "off"
    readonly property bool isProtected: root.protectionStatus === "protected"
    readonly property bool isLoadingCore: !root.viewModel || root.viewModel.isLoadingCore
    readonly property bool isLoadingPartners: !root.viewModel || root.viewModel.isLoadingPartners
    readonly property int partnerCount: root.viewModel ? root.viewModel.partnerCards.count : 0
    readonly property bool showsGettingStarted: !root.isSwitchedOn || root.partnerCount === 0
                                                || !(root.viewModel && root.viewModel.hasBlocklistRules)

    // The pages this screen pushes, by name, for the next page that needs a way in.
    readonly property var pages: ({
        allSentAlerts: allAlertsPage,
        allReceivedAlerts: allAlertsPage,
        partnerDashboard: partnerDashboardPage,
        partnerBlocklist: partnerBlocklistPage,
        partnerFilters: partnerFiltersPage,
        partnerHistory: partnerHistoryPage,
    })

    color: Theme.background

    // --- routes ----------------------------------------------------------------------------------

    // The page shown takes the keyboard, so its Escape leads back and the next Tab stays on it;
    // going back, the control that opened the page has the keyboard again, at any depth.
    PageTrail { id: trail }
    // Pushes `page` (a Component) over the page shown, which the keyboard comes back to.
    function pushPage(page, properties) {
        const view = root.StackView.view
        if (!view)
            return
        trail.leave(view.depth - 1, view.currentItem)
        trail.enter(view.push(page, properties, StackView.Immediate))
    }
    function push(page, properties) {
        root.pushPage(root.pages[page], properties)
    }
    function back() {
        const view = root.StackView.view
        if (view) {
            view.pop(StackView.Immediate)
            trail.back(view.depth - 1, view.currentItem)
        }
    }
    function backHome() {
        const view = root.StackView.view
        if (view) {
            view.pop(null, StackView.Immediate)
            trail.back(0, view.currentItem)
        }
    }
    // The user's own alert (by user id) opens its detail, anyone else's its conversation: the
    // window's alert screen chooses.
    function openAlert(item) {
        root.alertChosen(item)
    }
    function showAllSent() {
        root.push("allSentAlerts", { route: "allSentAlerts", title: "Notifications Sent to Partners" })
    }
    function showAllReceived() {
        root.push("allReceivedAlerts", { route: "allReceivedAlerts", title: "Notifications From Partners" })
    }
    // A partner card's entry (PartnershipListModel::entry).
    function openPartnerDashboard(entry) {
        root.push("partnerDashboard", { route: "partnerDashboard", partnership: entry })
    }
    // From a partner's dashboard, with the protected user's id as upper-case text.
    function openPartnerBlocklist(protectedUserId) {
        root.push("partnerBlocklist", { route: "partnerBlocklist", protectedUserId: protectedUserId, title: "Blocklist",
                                        partnerName: root.partnerNameOf(protectedUserId) })
    }
    function openPartnerFilters(protectedUserId) {
        root.push("partnerFilters", { route: "partnerFilters", protectedUserId: protectedUserId, title: "Filters",
                                      partnerName: root.partnerNameOf(protectedUserId) })
    }
    function partnerNameOf(protectedUserId) {
        return (root.viewModel ? root.viewModel.monitoredEntry(protectedUserId).name : "") || ""
    }
    function openPartnerHistory(entry) {
        root.push("partnerHistory", { route: "partnerHistory", partnership: entry, title: "History" })
    }
    // Back from a partner's blocklist or filters: that partner's dashboard while the latest load
    // still lists the partnership, else the home page.
    function returnToPartnerDashboard(protectedUserId) {
        const entry = root.viewModel ? root.viewModel.monitoredEntry(protectedUserId) : ({})
        if (entry.partnershipId)
            root.back()
        else
            root.backHome()
    }

    // --- loading ---------------------------------------------------------------------------------

    // The home page is shown while it is the top of its stack (or, outside a stack, always): each
    // showing loads, and going away stops that load where it is.
    readonly property bool isShown: root.StackView.view ? root.StackView.status === StackView.Active : true
    property bool completed: false
    onIsShownChanged: {
        if (!root.completed || !root.viewModel)
            return
        if (root.isShown)
            root.viewModel.appear()
        else
            root.viewModel.leave()
    }
    Component.onCompleted: {
        root.completed = true
        if (root.isShown && root.viewModel)
            root.viewModel.appear()
    }
    Component.onDestruction: {
        if (root.viewModel)
            root.viewModel.leave()
    }

    // Elapsed times in words stay current while they are shown.
    property int minuteTick: 0
    Timer {
        interval: 60000
        repeat: true
        running: root.OnScreen.shown
        onTriggered: root.minuteTick++
    }

    // --- the home page ---------------------------------------------------------------------------

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "dashboardHeader"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16

            ColumnLayout {
                id: headerText
                Layout.fillWidth: true
                // Wide as the header even without the reason, whose width alone would let it grow.
                Layout.maximumWidth: Number.POSITIVE_INFINITY
                spacing: 2
                // The words and the reason every screen states protection in.
                readonly property color tint: Theme[ProtectionWords.colorRole(root.protectionStatus)]
                Column {
                    id: titleBlock
                    spacing: 2
                    QuelmoText {
                        heading: true
                        text: "Dashboard"
                        font: Theme.tracked(Theme.displayItalic36, -1)
                        color: Theme.textPrimary
                    }
                    Row {
                        objectName: "statusLine"
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: headerText.tint
                        }
                        QuelmoText {
                            objectName: "statusText"
                            text: ProtectionWords.statusText(root.protectionStatus)
                            font: Theme.tracked(Theme.mono11Medium, 0.8)
                            color: Theme.textColor(headerText.tint)
                        }
                    }
                }
                QuelmoText {
                    objectName: "statusReason"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: ProtectionWords.reason(root.protectionStatus, root.proxyManager ? root.proxyManager.notRunningReason || "" : "")
                    font: Theme.caption12
                    color: Theme.textColor(headerText.tint)
                    wrapMode: Text.Wrap
                }
            }
            MacRefreshButton {
                objectName: "refreshButton"
                // Beside the title and the status, wherever the reason below them ends.
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: Math.max(0, (titleBlock.height - height) / 2)
                isLoading: root.isLoadingCore || root.isLoadingPartners
                onClicked: if (root.viewModel) root.viewModel.refresh()
            }
        }

        Flickable {
            id: scroller
            objectName: "homeScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: column.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollToFocus { flickable: scroller }

            ColumnLayout {
                id: column
                x: 24
                width: scroller.width - 48
                spacing: 0

                // The hero: always there.
                ColumnLayout {
                    objectName: "hero"
                    Layout.fillWidth: true
                    // As wide as the column, so its content is centred: none of it fills the
                    // width, which would otherwise cap the hero at its widest child.
                    Layout.maximumWidth: Number.POSITIVE_INFINITY
                    Layout.topMargin: 16
                    Layout.bottomMargin: 40
                    spacing: 8

                    GhostMascotView {
                        objectName: "mascot"
                        Layout.alignment: Qt.AlignHCenter
                        isConnected: root.isProtected
                        isTransitioning: false
                    }
                    Row {
                        objectName: "durationRow"
                        readonly property var since: root.viewModel ? root.viewModel.protectionSince : undefined
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 8
                        visible: !root.isLoadingCore && root.isProtected && !!since
                        spacing: 4
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: "\u{1F525}"
                            font: Theme.systemFont(12, Font.Normal)
                        }
                        QuelmoText {
                            objectName: "durationText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.minuteTick >= 0 && parent.visible ? root.viewModel.formatDuration(parent.since) : ""
                            font: Theme.tracked(Theme.mono10Semibold, 0.5)
                            color: Theme.accentText
                        }
                    }
                    QuelmoText {
                        objectName: "lastActive"
                        readonly property var device: root.viewModel ? root.viewModel.currentDevice : undefined
                        Layout.alignment: Qt.AlignHCenter
                        visible: !root.isLoadingCore && !root.isProtected && !!device && !!device.lastSeen
                        text: root.minuteTick >= 0 && visible ? root.viewModel.lastActiveText(device.lastSeen) : ""
                        font: Theme.body14
                        color: Theme.textTertiary
                    }
                    WeekStripView {
                        objectName: "weekStrip"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 4
                        visible: !root.isLoadingCore
                        weekStatuses: root.viewModel ? root.viewModel.weekStatuses : []
                        dotSize: 8
                        cornerRadius: 2.5
                        columnSpacing: 12
                    }
                }

                // Getting Started: while a step is open and the user's own data is in.
                ColumnLayout {
                    objectName: "gettingStarted"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 40
                    visible: root.showsGettingStarted && !root.isLoadingCore
                    spacing: 8

                    SectionLabel { text: "Getting Started" }
                    StepCard {
                        objectName: "step-enableProtection"
                        visible: !root.isSwitchedOn
                        symbol: "shield.checkered"
                        title: "Enable Protection"
                        subtitle: "Turn on DNS filtering to start blocking content"
                        // Shown only while protection is not fully on, so the toggle switches it on.
                        onClicked: if (root.proxyManager) root.proxyManager.toggle()
                    }
                    StepCard {
                        objectName: "step-addPartner"
                        visible: root.partnerCount === 0
                        symbol: "person.2"
                        title: "Add a Partner"
                        subtitle: "Invite someone to hold you accountable"
                        onClicked: root.switchTab("Partners")
                    }
                    StepCard {
                        objectName: "step-setUpBlocklist"
                        visible: !(root.viewModel && root.viewModel.hasBlocklistRules)
                        symbol: "nosign"
                        title: "Set Up Blocklist"
                        subtitle: "Choose which sites and apps to block"
                        onClicked: root.switchTab("Blocklist")
                    }
                }

                // Activity: a spinner while the user's own data loads.
                DashboardSpinner {
                    objectName: "activitySpinner"
                    Layout.topMargin: 20
                    Layout.bottomMargin: 20
                    visible: root.isLoadingCore
                }
                ColumnLayout {
                    objectName: "activity"
                    readonly property var recentSent: root.viewModel ? root.viewModel.recentSentFeed : []
                    readonly property var recentReceived: root.viewModel ? root.viewModel.recentReceivedFeed : []
                    Layout.fillWidth: true
                    Layout.bottomMargin: 40
                    visible: !root.isLoadingCore
                    spacing: 16

                    QuelmoText {
                        objectName: "activityEmpty"
                        Layout.fillWidth: true
                        Layout.topMargin: 16
                        Layout.bottomMargin: 16
                        visible: parent.recentSent.length === 0 && parent.recentReceived.length === 0
                        text: "Activity will appear here as you use quelmo."
                        font: Theme.body14
                        color: Theme.textTertiary
                        wrapMode: Text.WordWrap
                    }
                    FeedSection {
                        objectName: "sentSection"
                        Layout.fillWidth: true
                        visible: parent.recentSent.length > 0 && !!root.viewModel && root.viewModel.hasPartnerships
                        title: "Notifications Sent to Partners"
                        items: parent.recentSent
                        wholeCount: root.viewModel ? root.viewModel.sentFeed.length : 0
                        ownDevices: true
                        onSeeAll: root.showAllSent()
                    }
                    FeedSection {
                        objectName: "receivedSection"
                        Layout.fillWidth: true
                        visible: parent.recentReceived.length > 0
                        title: "Notifications From Partners"
                        items: parent.recentReceived
                        wholeCount: root.viewModel ? root.viewModel.receivedFeed.length : 0
                        ownDevices: false
                        onSeeAll: root.showAllReceived()
                    }
                }

                // The people the user watches: a spinner while their data loads after the user's own.
                DashboardSpinner {
                    objectName: "partnersSpinner"
                    Layout.topMargin: 12
                    Layout.bottomMargin: 12
                    visible: root.isLoadingPartners && !root.isLoadingCore
                }
                ColumnLayout {
                    objectName: "partnersSection"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 24
                    visible: !(root.isLoadingPartners && !root.isLoadingCore) && root.partnerCount > 0
                    spacing: 8

                    Row {
                        spacing: 6
                        SectionLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Accountability Partners"
                        }
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 20
                            height: 20
                            radius: 10
                            color: Theme.borderStrong
                            QuelmoText {
                                objectName: "partnerCount"
                                anchors.centerIn: parent
                                text: root.partnerCount
                                font: Theme.monoFont(10, Font.DemiBold)
                                color: Theme.textTertiary
                            }
                        }
                    }
                    Repeater {
                        model: root.viewModel ? root.viewModel.partnerCards : null
                        delegate: QuelmoPressable {
                            id: card
                            cornerRadius: 8
                            required property var model
                            objectName: "partnerCard"
                            Layout.fillWidth: true
                            implicitHeight: partnerCard.implicitHeight
                            Accessible.name: partnerCard.spokenText
                            contentItem: MacPartnerCard {
                                id: partnerCard
                                display: card.model
                                summary: card.model.hasSummary ? card.model : undefined
                            }
                            HoverHighlight { cornerRadius: 8; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
                            onClicked: root.openPartnerDashboard(root.viewModel.monitoredEntry(card.model.protectedId))
                        }
                    }
                }
            }
        }
    }

    // --- parts -----------------------------------------------------------------------------------

    component DashboardSpinner: QuelmoSpinner {
        Layout.alignment: Qt.AlignHCenter
        running: visible
        color: Theme.accent
    }

    // One Getting Started step: a card that leads to where the step is done.
    component StepCard: QuelmoPressable {
        id: step
        cornerRadius: 16
        property string symbol
        property string title
        property string subtitle

        Layout.fillWidth: true
        implicitHeight: stepRow.implicitHeight + 32
        Accessible.name: title
        Accessible.description: subtitle

        background: Item {
            Rectangle {
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                radius: 16
                color: Qt.rgba(0, 0, 0, 0.04)
            }
            Rectangle {
                anchors.fill: parent
                radius: 16
                color: Theme.surface
                HoverHighlight { cornerRadius: 16; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
            }
        }
        contentItem: Item {
            RowLayout {
                id: stepRow
                anchors.fill: parent
                anchors.margins: 16
                spacing: 14
                Item {
                    implicitWidth: 36
                    implicitHeight: 36
                    SymbolIcon {
                        anchors.centerIn: parent
                        name: step.symbol
                        size: 20
                        weight: Font.Medium
                        color: Theme.accent
                    }
                }
                Column {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: step.title
                        font: Theme.body16Medium
                        color: Theme.textPrimary
                        elide: Text.ElideRight
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: step.subtitle
                        font: Theme.body14
                        color: Theme.textTertiary
                        elide: Text.ElideRight
                    }
                }
                SymbolIcon {
                    name: "chevron.right"
                    size: 12
                    weight: Font.Medium
                    color: Theme.textTertiary
                }
            }
        }
    }

    // The "SEE ALL" link of a feed section.
    component SeeAllLink: QuelmoPressable {
        cornerRadius: 3
        implicitWidth: linkRow.implicitWidth
        implicitHeight: linkRow.implicitHeight
        contentItem: Item {
            Row {
                id: linkRow
                spacing: 3
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "SEE ALL"
                    font: Theme.tracked(Theme.mono11Medium, 1.2)
                    color: Theme.accentText
                }
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.right"
                    size: 9
                    weight: Font.DemiBold
                    color: Theme.accent
                }
            }
            HoverUnderline {}
        }
    }

    // Rows of feed items, each opening its alert, with a hairline between two rows.
    component FeedRows: ColumnLayout {
        id: rows
        property var items: []
        // The user's devices mark the user's own alerts; partners' alerts get none.
        property bool ownDevices: false

        spacing: 0
        KeyedListModel {
            id: rowModel
            keyName: "id"
            items: rows.items
        }
        Repeater {
            model: rowModel
            delegate: ColumnLayout {
                id: row
                required property var entry
                required property int index
                Layout.fillWidth: true
                spacing: 0
                QuelmoPressable {
                    objectName: "feedRow"
                    cornerRadius: 6
                    Layout.fillWidth: true
                    implicitHeight: alertRow.implicitHeight
                    Accessible.name: alertRow.spokenText
                    contentItem: AlertRow {
                        id: alertRow
                        item: row.entry
                        allDeviceInfos: rows.ownDevices && AlertRules.isOwnAlert(row.entry) && root.viewModel
                                        ? root.viewModel.deviceInfos : []
                    }
                    HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
                    onClicked: root.openAlert(row.entry)
                }
                Rectangle {
                    objectName: "feedDivider"
                    Layout.fillWidth: true
                    implicitHeight: 0.5
                    color: Theme.border
                    visible: row.index < rowModel.count - 1
                }
            }
        }
    }

    // A feed on the home page: its title, "SEE ALL" when it lists only part of the feed, and its rows.
    component FeedSection: ColumnLayout {
        id: section
        property string title
        property var items: []
        property int wholeCount: 0
        property bool ownDevices: false
        signal seeAll()

        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            SectionLabel { text: section.title }
            Item { Layout.fillWidth: true }
            SeeAllLink {
                objectName: "seeAll"
                Accessible.name: "See all " + section.title
                visible: section.wholeCount >= 4
                onClicked: section.seeAll()
            }
        }
        FeedRows {
            Layout.fillWidth: true
            items: section.items
            ownDevices: section.ownDevices
        }
    }

    // --- pages pushed over the home page ------------------------------------------------------------

    // A whole feed, following the view model live.
    Component {
        id: allAlertsPage
        Rectangle {
            id: page
            property string route
            property string title
            readonly property var items: !root.viewModel ? []
                                         : route === "allSentAlerts" ? root.viewModel.sentFeed : root.viewModel.receivedFeed
            objectName: "page-" + route
            color: Theme.background
            ScreenKeys.backAction: pageBack
            // The list starts at the top of the scroller, so the first row's focus ring reaches
            // above it (FocusRing: offset 3, line 2): the scroller starts that much higher, in the
            // space under the title, and its rows that much lower, so the ring is not cut off.
            readonly property real ringRoom: 5

            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 36
                    Layout.bottomMargin: 16 - page.ringRoom
                    spacing: 12
                    MacBackButton {
                        id: pageBack
                        objectName: "backButton"
                        onClicked: root.back()
                    }
                    QuelmoText {
                        heading: true
                        objectName: "pageTitle"
                        Layout.fillWidth: true
                        text: page.title
                        font: Theme.tracked(Theme.displayItalic36, -1)
                        color: Theme.textPrimary
                        elide: Text.ElideRight
                    }
                }
                Flickable {
                    id: pageScroller
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentHeight: pageColumn.implicitHeight + page.ringRoom
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded; topPadding: 2 + page.ringRoom }
                    ScrollToFocus { flickable: pageScroller }
                    ColumnLayout {
                        id: pageColumn
                        x: 24
                        y: page.ringRoom
                        width: pageScroller.width - 48
                        spacing: 0
                        FeedRows {
                            Layout.fillWidth: true
                            visible: page.items.length > 0
                            items: page.items
                            ownDevices: true
                        }
                        Column {
                            objectName: "noActivity"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.topMargin: 40
                            visible: page.items.length === 0
                            spacing: 8
                            QuelmoText {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: "No activity yet"
                                font: Theme.tracked(Theme.body16, -0.2)
                                color: Theme.textSecondary
                            }
                            QuelmoText {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: "Events will appear here as changes are made."
                                font: Theme.body14
                                color: Theme.textTertiary
                            }
                        }
                        Item { implicitHeight: 24 }
                    }
                }
            }
        }
    }

    // A partner's pages: the dashboard back home; the blocklist and filters back to the partner's
    // dashboard while it is still listed; the history back to the dashboard.
    Component {
        id: partnerDashboardPage
        MacPartnerDashboardView {
            property string route
            objectName: "page-" + route
            ScreenKeys.onEscapePressed: back()
            onBack: root.back()
            onOpenBlocklist: userId => root.openPartnerBlocklist(userId)
            onOpenFilters: userId => root.openPartnerFilters(userId)
            onOpenHistory: root.openPartnerHistory(partnership)
            onAlertTapped: item => root.openAlert(item)
        }
    }
    Component {
        id: partnerBlocklistPage
        MacPartnerBlocklistView {
            property string route
            property string title
            objectName: "page-" + route
            ScreenKeys.onEscapePressed: back()
            onBack: root.returnToPartnerDashboard(protectedUserId)
        }
    }
    Component {
        id: partnerFiltersPage
        MacPartnerFilterSettingsView {
            property string route
            property string title
            objectName: "page-" + route
            ScreenKeys.onEscapePressed: back()
            onBack: root.returnToPartnerDashboard(protectedUserId)
        }
    }
    Component {
        id: partnerHistoryPage
        MacPartnerHistoryView {
            property string route
            property string title
            objectName: "page-" + route
            ScreenKeys.onEscapePressed: back()
            onBack: root.back()
            onAlertTapped: item => root.openAlert(item)
        }
    }
}
