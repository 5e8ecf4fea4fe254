import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Quelmo.Design
import Quelmo.Alerts
import Quelmo.PartnerDetail

// One partnership's screen. Watching the other user: their month, protection state, recent
// activity, the way into their blocklist and filters, and what they share. Watched by them: what
// they can see and what the signed-in user shares. The other user's data comes from the screen's
// own PartnerDetailViewModel and the shared realtime service.
Rectangle {
    id: root

    // The partnership as the routes carry it (PartnershipListModel::entry).
    property var partnership: ({})
    // Made by the screen unless handed in (tests, pictures).
    property PartnerDetailViewModel viewModel: null
    property PartnerScreenState state: null
    property bool loadsOnShow: true

    signal back()
    signal openBlocklist(string userId)
    signal openFilters(string userId)
    signal openHistory()
    signal alertTapped(var item)

    readonly property bool watching: partnership.role === "partner"
    readonly property bool isLoading: !!viewModel && viewModel.isLoading
    readonly property var device: state ? state.partnerDevice : undefined
    readonly property bool hasDevice: device !== undefined && device !== null
    readonly property bool connected: hasDevice && device.tunnelConnected
    readonly property color statusColor: !hasDevice ? Theme.textTertiary : (connected ? Theme.accent : Theme.danger)
    readonly property var feed: state ? state.feedItems : []
    readonly property var filterDevice: viewModel ? viewModel.filterDevice : undefined
    readonly property int blocklistCount: viewModel ? viewModel.ruleCount + viewModel.serviceCount : 0

    color: Theme.background

    Component { id: ownViewModel; PartnerDetailViewModel {} }
    Component { id: ownState; PartnerScreenState {} }
    Component.onCompleted: {
        if (!root.state)
            root.state = ownState.createObject(root, { partnership: root.partnership })
        if (!root.viewModel)
            root.viewModel = ownViewModel.createObject(root, { protectedUserId: root.state.otherUserDetailId() })
        root.state.viewModel = root.viewModel
        if (root.loadsOnShow)
            root.state.appearAsDashboard()
    }

    component Hairline: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    component Badge: Rectangle {
        property string text
        property bool highlighted: false
        implicitWidth: badgeText.implicitWidth + 16
        implicitHeight: badgeText.implicitHeight + 6
        radius: height / 2
        color: highlighted ? Theme.accentTint : Theme.border
        Text {
            id: badgeText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: parent.text
            font: Theme.tracked(Theme.monoFont(9, Font.DemiBold), 0.5)
            color: parent.highlighted ? Theme.accentText : Theme.textTertiary
        }
    }

    component SymbolSquare: Rectangle {
        property string symbol
        property color tint: Theme.textPrimary
        property int symbolSize: 15
        property int symbolWeight: Font.Medium
        implicitWidth: 32
        implicitHeight: 32
        radius: 6
        SymbolIcon {
            anchors.centerIn: parent
            name: parent.symbol
            size: parent.symbolSize
            weight: parent.symbolWeight
            color: parent.tint
        }
    }

    component DetailRow: QuelmoPressable {
        id: detailRow
        property string symbol
        property string title
        property string badge
        property bool highlighted: false
        Layout.fillWidth: true
        implicitHeight: detailContent.implicitHeight + 24
        cornerRadius: 6
        // Whose it is, since the sidebar has a section of the same name; the badge in words.
        Accessible.name: (root.partnership.name || "Partner") + "'s " + title + (badge !== "" ? ", " + badge.toLowerCase() : "")
        background: HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
        contentItem: RowLayout {
            id: detailContent
            spacing: 12
            SymbolSquare { symbol: detailRow.symbol; color: Theme.background }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: detailRow.title
                font: Theme.tracked(Theme.body16Medium, -0.2)
                color: Theme.textPrimary
            }
            Badge {
                objectName: "badge-" + detailRow.title
                visible: detailRow.badge !== ""
                text: detailRow.badge
                highlighted: detailRow.highlighted
            }
            SymbolIcon {
                name: "chevron.right"
                size: 11
                weight: Font.Medium
                color: Theme.textTertiary
            }
        }
    }

    component ShareRow: RowLayout {
        id: shareRow
        property string title
        property bool isOn
        objectName: "share-" + title
        Layout.fillWidth: true
        Layout.topMargin: 12
        Layout.bottomMargin: 12
        spacing: 12
        SymbolSquare {
            symbol: shareRow.isOn ? "checkmark" : "minus"
            symbolSize: 13
            symbolWeight: Font.DemiBold
            tint: shareRow.isOn ? Theme.accent : Theme.textTertiary
            color: shareRow.isOn ? Theme.accentTint : Theme.border
        }
        QuelmoText {
            Layout.fillWidth: true
            // With what the badge beside it says.
            Accessible.name: text + ", " + (shareRow.isOn ? "SHARED" : "HIDDEN")
            text: shareRow.title
            font: Theme.tracked(Theme.body16Medium, -0.2)
            color: shareRow.isOn ? Theme.textPrimary : Theme.textTertiary
        }
        Badge {
            text: shareRow.isOn ? "SHARED" : "HIDDEN"
            highlighted: shareRow.isOn
        }
    }

    component SharingColumn: RowLayout {
        id: sharingColumn
        property string title
        property bool isOn
        objectName: "sharing-" + title
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        spacing: 8
        Rectangle {
            implicitWidth: 7
            implicitHeight: 7
            radius: 3.5
            color: sharingColumn.isOn ? Theme.accent : Theme.alpha(Theme.textTertiary, 0.5)
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            QuelmoText {
                text: sharingColumn.title
                font: Theme.body14Medium
                color: sharingColumn.isOn ? Theme.textPrimary : Theme.textTertiary
            }
            QuelmoText {
                text: sharingColumn.isOn ? "You get notified" : "Notifications off"
                font: Theme.caption12
                color: Theme.textTertiary
            }
        }
    }

    component Label: SectionLabel {
        Layout.fillWidth: true
        Layout.topMargin: 24
        Layout.bottomMargin: 8
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header: back, the other user, the relation, refresh.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            spacing: 12

            MacBackButton {
                objectName: "backButton"
                Layout.alignment: Qt.AlignVCenter
                onClicked: root.back()
            }
            UserAvatarView {
                objectName: "partnerAvatar"
                Layout.alignment: Qt.AlignVCenter
                avatarId: root.partnership.avatarId ? root.partnership.avatarId : undefined
                initials: root.partnership.initials || ""
                size: 28
                isActive: root.connected
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                MiddleElidedText {
                    objectName: "partnerName"
                    Accessible.role: Accessible.Heading
                    Layout.fillWidth: true
                    fullText: root.partnership.name || "Partner"
                    font: Theme.tracked(Theme.displayItalic36, -1)
                    color: Theme.textPrimary
                }
                Row {
                    objectName: "relationBadge"
                    spacing: 3
                    readonly property bool mutual: !!root.state && root.state.isMutual
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: parent.mutual ? "arrow.left.arrow.right" : (root.watching ? "eye" : "eye.fill")
                        size: 7
                        weight: Font.Medium
                        color: Theme.textTertiary
                    }
                    QuelmoText {
                        objectName: "relationText"
                        anchors.verticalCenter: parent.verticalCenter
                        text: parent.mutual ? "Mutual" : (root.watching ? "You monitor" : "Monitors you")
                        font: Theme.tracked(Theme.monoFont(10, Font.Medium), 0.3)
                        color: Theme.textTertiary
                    }
                }
            }
            MacRefreshButton {
                objectName: "refreshButton"
                Layout.alignment: Qt.AlignVCenter
                isLoading: root.isLoading
                onClicked: root.viewModel.reload()
            }
        }
        LoadErrorNote { message: root.viewModel ? root.viewModel.errorMessage : "" }

        Flickable {
            id: scroller
            objectName: "dashboardScroller"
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

                // ---- Watching the other user ----
                StreakGridView {
                    objectName: "monthGrid"
                    visible: root.watching
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 8
                    Layout.bottomMargin: 16
                    monthLabel: root.state ? root.state.monthLabel : ""
                    dayStatuses: root.state ? root.state.dayStatuses : []
                    columns: 7
                    columnSpacing: 6
                    dotSize: 10
                    rowSpacing: 6
                    cornerRadius: 3
                }

                Column {
                    id: statusBlock
                    objectName: "statusBlock"
                    visible: root.watching
                    Layout.fillWidth: true
                    spacing: 8

                    Shimmer {
                        objectName: "statusPlaceholder"
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: !root.hasDevice && root.isLoading
                        phase: 0
                        Column {
                            spacing: 8
                            Rectangle { width: 200; height: 44; radius: 6; color: Theme.border }
                            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 80; height: 14; radius: 7; color: Theme.border }
                        }
                    }
                    EmptyStateView {
                        objectName: "noDevice"
                        width: statusBlock.width
                        visible: !root.hasDevice && !root.isLoading
                        icon: "iphone.slash"
                        headline: "No device registered"
                    }

                    Item {
                        objectName: "statusText"
                        visible: root.hasDevice
                        anchors.horizontalCenter: parent.horizontalCenter
                        implicitWidth: statusLabel.implicitWidth
                        implicitHeight: statusLabel.implicitHeight
                        property real shimmerPhase: 0
                        // Only where the band is drawn, and only while it can be seen.
                        NumberAnimation on shimmerPhase {
                            running: root.hasDevice && statusShimmer.visible && root.OnScreen.shown
                            from: 0; to: 1.3; duration: 3000; loops: Animation.Infinite
                            easing.type: Easing.InOutQuad
                        }
                        QuelmoText {
                            id: statusLabel
                            text: root.connected ? "Protected" : "Unprotected"
                            font: Theme.tracked(Theme.displayItalic48, -1.5)
                            color: Theme.textColor(root.statusColor)
                            Behavior on color { ColorAnimation { duration: Theme.easeInOut03.duration } }
                        }
                        // A lighter band sweeps across the text where shader effects exist.
                        LinearGradient {
                            id: statusShimmer
                            anchors.fill: statusLabel
                            source: statusLabel
                            visible: GraphicsInfo.api !== GraphicsInfo.Software
                            start: Qt.point((parent.shimmerPhase - 0.2) * width, height / 2)
                            end: Qt.point((parent.shimmerPhase + 0.2) * width, height / 2)
                            gradient: Gradient {
                                GradientStop { position: 0; color: root.statusColor }
                                GradientStop { position: 0.25; color: Theme.alpha(root.statusColor, 0.85) }
                                GradientStop { position: 0.5; color: Theme.alpha(root.statusColor, 0.75) }
                                GradientStop { position: 0.75; color: Theme.alpha(root.statusColor, 0.85) }
                                GradientStop { position: 1; color: root.statusColor }
                            }
                        }
                    }
                    Row {
                        objectName: "activeNow"
                        visible: root.connected
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: Theme.accent
                            opacity: 0.4
                            SequentialAnimation on opacity {
                                running: root.connected && root.OnScreen.shown
                                loops: Animation.Infinite
                                NumberAnimation { to: 1.0; duration: 1500; easing.type: Easing.InOutQuad }
                                NumberAnimation { to: 0.4; duration: 1500; easing.type: Easing.InOutQuad }
                            }
                        }
                        QuelmoText {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Active now"
                            font: Theme.body14
                            color: Theme.textTertiary
                        }
                    }
                    Row {
                        objectName: "lastSeen"
                        visible: root.hasDevice && !root.connected && root.device.lastSeen !== undefined
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 4
                        SymbolIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "clock"
                            size: 10
                            color: Theme.textTertiary
                        }
                        SinceLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            prefix: "Last seen "
                            date: parent.visible ? root.device.lastSeen : new Date()
                            font: Theme.body14
                            color: Theme.textTertiary
                        }
                    }
                }

                SharingUnavailableNote {
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    visible: root.watching && !!root.state && root.state.sharingReadFailed
                    name: root.partnership.name || "Partner"
                }

                ColumnLayout {
                    objectName: "activitySection"
                    visible: root.watching && root.feed.length > 0
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        SectionLabel { text: "Activity" }
                        Item { Layout.fillWidth: true }
                        QuelmoPressable {
                            objectName: "seeAll"
                            visible: !!root.state && root.state.visibleAlertCount >= 4
                            cornerRadius: 2
                            implicitWidth: seeAllRow.implicitWidth
                            implicitHeight: seeAllRow.implicitHeight
                            Accessible.name: "See all activity"
                            onClicked: root.openHistory()
                            HoverUnderline {}
                            contentItem: Row {
                                id: seeAllRow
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
                        }
                    }
                    PartnerCard {
                        Layout.fillWidth: true
                        ColumnLayout {
                            width: parent.width
                            spacing: 0
                            Repeater {
                                model: KeyedListModel { items: root.feed.slice(0, 3) }
                                delegate: ColumnLayout {
                                    id: activityRow
                                    required property var entry
                                    required property int index
                                    Layout.fillWidth: true
                                    spacing: 0
                                    QuelmoPressable {
                                        objectName: "activityRow"
                                        Layout.fillWidth: true
                                        implicitHeight: alertRow.implicitHeight
                                        Accessible.name: alertRow.spokenText
                                        onClicked: root.alertTapped(activityRow.entry)
                                        background: HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
                                        contentItem: AlertRow {
                                            id: alertRow
                                            item: activityRow.entry
                                            allDeviceInfos: root.viewModel ? root.viewModel.deviceInfos : []
                                        }
                                    }
                                    Hairline { visible: activityRow.index < Math.min(root.feed.length, 3) - 1 }
                                }
                            }
                        }
                    }
                }

                Label { visible: root.watching; text: "Details" }
                PartnerCard {
                    objectName: "detailsCard"
                    visible: root.watching
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 0
                        DetailRow {
                            objectName: "blocklistRow"
                            symbol: "list.bullet.rectangle"
                            title: "Blocklist"
                            badge: root.blocklistCount > 0 ? String(root.blocklistCount) : ""
                            onClicked: root.openBlocklist(root.partnership.protectedId)
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.leftMargin: 44
                            implicitHeight: 0.5
                            color: Theme.border
                        }
                        DetailRow {
                            objectName: "filtersRow"
                            symbol: "slider.horizontal.3"
                            title: "Filters"
                            badge: root.filterDevice ? root.filterDevice.summary : ""
                            highlighted: !!root.filterDevice && root.filterDevice.activeCount === 3
                            onClicked: root.openFilters(root.partnership.protectedId)
                        }
                    }
                }

                Label { visible: root.watching && !!root.state && root.state.sharingKnown && !root.state.sharingReadFailed; text: "Sharing" }
                PartnerCard {
                    objectName: "sharingCard"
                    visible: root.watching && !!root.state && root.state.sharingKnown && !root.state.sharingReadFailed
                    Layout.fillWidth: true
                    topPadding: 12
                    bottomPadding: 12
                    leftPadding: 16
                    rightPadding: 16
                    RowLayout {
                        width: parent.width
                        spacing: 12
                        SharingColumn { title: "Protection alerts"; isOn: !!root.state && root.state.sharesProtection }
                        Rectangle { implicitWidth: 0.5; implicitHeight: 28; color: Theme.border }
                        SharingColumn { title: "Blocklist changes"; isOn: !!root.state && root.state.sharesBlocklist }
                    }
                }

                // ---- Watched by the other user ----
                Label { visible: !root.watching; text: "Monitoring" }
                PartnerCard {
                    objectName: "monitoringCard"
                    visible: !root.watching
                    Layout.fillWidth: true
                    radius: 10
                    topPadding: 24
                    bottomPadding: 24
                    leftPadding: 24
                    rightPadding: 24
                    ColumnLayout {
                        width: parent.width
                        spacing: 16
                        SymbolIcon {
                            Layout.alignment: Qt.AlignHCenter
                            name: "eye"
                            size: 24
                            weight: Font.Light
                            color: Theme.textTertiary
                        }
                        QuelmoText {
                            Layout.fillWidth: true
                            text: "This person can see your protection status, activity history, and blocklist settings."
                            font: Theme.body14
                            color: Theme.textSecondary
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                        }
                    }
                }
                Label { visible: !root.watching && !!root.state && root.state.sharingKnown; text: "You Share" }
                PartnerCard {
                    objectName: "youShareCard"
                    visible: !root.watching && !!root.state && root.state.sharingKnown
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 0
                        QuelmoText {
                            objectName: "ownSharingUnavailable"
                            visible: !!root.state && root.state.sharingReadFailed
                            Layout.fillWidth: true
                            text: "Couldn't load your sharing settings."
                            font: Theme.body14
                            color: Theme.textSecondary
                            wrapMode: Text.WordWrap
                        }
                        ShareRow {
                            visible: !!root.state && !root.state.sharingReadFailed
                            title: "Protection Status"
                            isOn: !!root.state && root.state.sharesProtection
                        }
                        Rectangle {
                            visible: !!root.state && !root.state.sharingReadFailed
                            Layout.fillWidth: true
                            Layout.leftMargin: 44
                            implicitHeight: 0.5
                            color: Theme.border
                        }
                        ShareRow {
                            visible: !!root.state && !root.state.sharingReadFailed
                            title: "Blocklist Changes"
                            isOn: !!root.state && root.state.sharesBlocklist
                        }
                    }
                }
                Item { implicitHeight: 24 }
            }
        }
    }
}
