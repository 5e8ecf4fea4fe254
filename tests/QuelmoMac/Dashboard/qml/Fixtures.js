.pragma library

// Feed items and partner cards as the dashboard's view model gives them.

function minutesAgo(minutes) { return new Date(Date.now() - minutes * 60000) }

// The signed-in user (the views' shared settings hold this id) and a partner.
var me = "11111111-1111-4111-8111-111111111111"
var maya = "22222222-2222-4222-8222-222222222222"

function item(n, own) {
    const id = "5A2D6C3E-0B1F-4E4B-9C51-0000000000" + (n < 10 ? "0" + n : n)
    return { id: id, actorName: own ? "You" : "Maya", avatarId: own ? undefined : "fox", initials: own ? "" : "MC",
             recipients: [], noteCount: 0,
             alert: { id: id, userId: own ? me : maya, alertType: "domain_blocked", domain: "site" + n + ".example",
                      message: "Blocked site" + n + ".example", createdAt: minutesAgo(5 * n + 1) } }
}

function feed(count, own) {
    const items = []
    for (let n = 0; n < count; ++n)
        items.push(item(n, own))
    return items
}

function card(n, name, summary) {
    const row = { partnershipId: "AAAAAAAA-0000-4000-8000-00000000000" + n,
                  protectedId: "BBBBBBBB-0000-4000-8000-00000000000" + n, partnerId: "", status: "active",
                  role: "partner", name: name, initials: name.substring(0, 2).toUpperCase(), avatarId: "",
                  otherUserId: "BBBBBBBB-0000-4000-8000-00000000000" + n, isActive: !!summary && summary.isProtected,
                  hasSummary: !!summary, isProtected: false, activeRuleCount: 0, activeServiceCount: 0,
                  notificationsEnabled: true }
    for (const k in summary || {})
        row[k] = summary[k]
    return row
}
