import QtQuick

// What the dashboard screen reads of its view model, set by the tests; counts its requests.
QtObject {
    property bool isLoadingCore: false
    property bool isLoadingPartners: false
    property bool hasBlocklistRules: true
    property bool hasPartnerships: true
    property var protectionSince: undefined
    property var currentDevice: undefined
    property var weekStatuses: []
    property var sentFeed: []
    property var receivedFeed: []
    readonly property var recentSentFeed: sentFeed.length < 4 ? sentFeed : sentFeed.slice(0, 3)
    readonly property var recentReceivedFeed: receivedFeed.length < 4 ? receivedFeed : receivedFeed.slice(0, 3)
    property var deviceInfos: []
    // Rows as PartnershipListModel gives them.
    property ListModel partnerCards: ListModel {}

    property int appears: 0
    property int leaves: 0
    property int refreshes: 0

    function appear() { appears++ }
    function leave() { leaves++ }
    function refresh() { refreshes++ }
    function formatDuration(since) { return since ? "2H 5MIN" : "" }
    function lastActiveText(lastSeen) { return lastSeen ? "Last active 5 minutes ago" : "" }
    function monitoredEntry(protectedUserId) {
        for (let i = 0; i < partnerCards.count; ++i) {
            const row = partnerCards.get(i)
            if (row.protectedId === protectedUserId)
                return { partnershipId: row.partnershipId, protectedId: row.protectedId, name: row.name }
        }
        return {}
    }
}
