.pragma library

// Feed items and notes as the alert screens take them.

var me = "11111111-1111-4111-8111-111111111111"
var maya = "22222222-2222-4222-8222-222222222222"
var theo = "33333333-3333-4333-8333-333333333333"

function minutesAgo(minutes) { return new Date(Date.now() - minutes * 60000) }

function alert(fields) {
    var a = { id: "5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10", userId: maya, alertType: "tunnel_disabled",
              message: "Protection was turned off", createdAt: minutesAgo(130) }
    for (var k in fields) a[k] = fields[k]
    return a
}

function recipient(name, avatarId, initials, pushed) {
    return { name: name, avatarId: avatarId, initials: initials, pushed: pushed }
}

function partnerItem(alertFields) {
    return { id: "5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10", alert: alert(alertFields || {}), actorName: "Maya",
             avatarId: "fox", initials: "MC", recipients: [recipient("You", undefined, "YO", true)], noteCount: 2 }
}

function ownItem(recipients) {
    return { id: "5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10", alert: alert({ userId: me }), actorName: "You",
             avatarId: undefined, initials: "YO",
             recipients: recipients !== undefined ? recipients
                                                  : [recipient("Maya", "fox", "MC", true), recipient("Theo", "owl", "TP", true)],
             noteCount: 4 }
}

function note(id, fields) {
    var n = { id: id, senderId: maya, recipientId: "", message: "A note", createdAt: minutesAgo(5), mine: false,
              explanation: false, senderName: "Maya", senderAvatarId: "fox", senderInitials: "MC", title: "Maya" }
    for (var k in fields) n[k] = fields[k]
    return n
}

function explanation(mine) {
    return mine ? note("E1", { senderId: me, mine: true, explanation: true, senderName: "You", senderAvatarId: undefined,
                               senderInitials: "YO", title: "You added an explanation",
                               message: "Updating the network drivers, back on in a few minutes.", createdAt: minutesAgo(120) })
                : note("E1", { explanation: true, title: "Maya added an explanation",
                               message: "Needed it for a research thread, blocking it again tonight.", createdAt: minutesAgo(280) })
}

function thread(partnerId, name, avatarId, initials, messages) {
    var notes = []
    for (var i = 0; i < messages.length; ++i) {
        var mine = messages[i][0] === "me"
        notes.push(note(partnerId.substring(0, 4) + i, {
            senderId: mine ? me : partnerId, recipientId: mine ? partnerId : me, mine: mine,
            senderName: mine ? "You" : name, senderAvatarId: mine ? undefined : avatarId,
            senderInitials: mine ? "YO" : initials, title: mine ? "You" : name, message: messages[i][1],
            createdAt: minutesAgo(messages[i][2]) }))
    }
    return { partnerId: partnerId, partnerName: name, notes: notes }
}
