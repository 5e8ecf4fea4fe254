import QtQuick

// The partners view model as the views read it: two lists, the flags and texts, a record of
// what the views asked for, and answers for the routes.
QtObject {
    id: fake

    property ListModel monitored: ListModel {}
    property ListModel monitorsYou: ListModel {}
    readonly property int partnershipCount: monitored.count + monitorsYou.count
    property bool isLoading: false
    property string errorMessage: ""
    property string inviteError: ""
    property string accountabilityCode: ""
    property QtObject sharing: QtObject {
        property bool shareProtectionAlerts: true
        property bool shareBlocklistChanges: true
        property bool sharingLoaded: false
        property bool canEdit: true
        property string errorMessage: ""
    }

    property var calls: []
    property var submitted: []
    property var copied: []
    signal addPartnerFinished(int submission, bool added)

    function appear() { calls = calls.concat(["appear"]) }
    function leave() { calls = calls.concat(["leave"]) }
    function reload() { calls = calls.concat(["reload"]) }
    // Each add gets the next number, as the view model's do.
    function submitInviteCode(code) { submitted = submitted.concat([code]); return submitted.length }
    function copyToClipboard(text) { copied = copied.concat([text]) }
    function clearInviteError() { inviteError = "" }

    function entries() {
        const all = []
        for (const list of [monitored, monitorsYou])
            for (let i = 0; i < list.count; ++i)
                all.push(list.get(i))
        return all
    }
    function partnershipEntry(id) {
        for (const entry of entries())
            if (entry.partnershipId === id)
                return { partnershipId: entry.partnershipId, name: entry.name, protectedId: entry.protectedId }
        return {}
    }
    function pageAfterPartnerPage(id) {
        const entry = partnershipEntry(id)
        return entry.partnershipId ? { page: "dashboard", partnership: entry } : { page: "list" }
    }
    // The signed-in user's id: their own alerts open the detail.
    property string ownUserId: "ME"
    function alertPage(item) { return item.alert && item.alert.userId === ownUserId ? "alertDetail" : "alertConversation" }
}
