import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Blocklist
import Quelmo.Dashboard
import Quelmo.Design
import Quelmo.Shell
import Quelmo.Walk
import QuelmoTest.Accessibility
import "../qml"

// The main view over the stand-in, walked by key alone. Each walk of the table is a list of
// steps (show a destination, Tab to a control, press a key, type, Tab round a page); after every
// key the focus must be on a control that is shown, inside the window and its scroller, ringed,
// named for a screen reader and in its tree, said as drawn (a role that takes input, a name that
// says something it draws, its switch, selection, availability and value as drawn), and the next
// Tab must go on from it; a page opened keeps the keyboard only on a named title. A step may also
// say where the focus must be (the successor of a removed row, the opener gone back to) and what
// a screen reader must be told (an error, a value changed). Each page and sheet shown is read
// as a screen reader reads it: its words drawn are in the tree (`pageWords`), its controls'
// states are said as drawn, and a sheet is a dialog named by its title with nothing behind it
// showing. A new screen joins by a row of `walks`; faults known to be open are rows of
// `knownFaults`.
Item {
    id: root
    width: 800
    height: 560

    FakeAuth { id: auth; isAuthenticated: true }
    FakeManager { id: proxy; isEnabled: true; protectionStatus: "protected" }
    FakeManager { id: contentFilter; isEnabled: true }
    FakeActivator { id: fakeActivator; state: SystemExtensionActivator.Activated }
    FakePreferences { id: fakePreferences; hasSeenIntro: true }

    Loader {
        id: windowContent
        anchors.fill: parent
        focus: true
        active: false
        sourceComponent: MacMainView {
            authService: auth
            proxyManager: proxy
            contentFilterManager: contentFilter
            activator: fakeActivator
            preferences: fakePreferences
            viewModel: MacBlocklistViewModel {}
            dashboardViewModel: MacDashboardViewModel {}
        }
    }
    readonly property var main: windowContent.item

    TestCase {
        id: walker
        name: "KeyboardWalk"
        when: windowShown

        // ---- what the walk finds -------------------------------------------------------------

        // Faults still open: the walk, the step and the check that fails there (or a control,
        // wherever it is reached; `in` those walks, for `person` only). A fault that no longer
        // shows fails the walk, so its row goes once it is mended; one that shows only `sometimes`
        // (the old code's scroll position varies) is left to be removed by hand.
        readonly property var knownFaults: [
        ]

        // ---- the walks ---------------------------------------------------------------------------

        readonly property bool user: WalkProbe.person === "user"

        // Steps: { show: destination, ready } | { tab: name or test, nth, back } | { key, until,
        // focus, opens, as, alerts, valueSaid } | { type: text } | { round: true }
        // | { moves: flickable name, key } | { stays: flickable name, key, focus } | { reads: page }.
        // `until` waits for what the key does; `focus` is where the keyboard must then be;
        // `opens` names the page or sheet the key opens; `stays`: the key must not move the page;
        // `alerts`: the message the key brings, which a screen reader must be told; `valueSaid`:
        // the key changes the focused field's value, which it must be told. A destination shown,
        // a page or sheet opened and `reads` read the words of `pageWords` there.
        readonly property var walks: [
            // Each destination, Tab round.
            { tag: "Home", steps: [show("Home"), { round: true }] },
            { tag: "Home's Set Up Blocklist", person: "guest", steps: [
                show("Home"), { tab: "step-setUpBlocklist" },
                { key: Qt.Key_Space, until: pageShown(screen, "screen-Blocklist"), opens: "Blocklist" },
            ] },
            { tag: "Blocklist", steps: [show("Blocklist"), { round: true }] },
            { tag: "Partners", steps: [show("Partners"), { round: true }] },
            { tag: "Filters", steps: [show("Filters"), { round: true }] },
            { tag: "Settings", steps: [show("Settings"), { round: true }, { reads: "Settings, scrolled down" }] },
            // Pages built anew show their switches as they are, and so must the tree.
            { tag: "switches after coming back", steps: [
                show("Filters"), show("Blocklist"), show("Partners"), show("Settings"),
                show("Filters"), show("Blocklist"), show("Partners"), show("Settings"),
            ] },

            // Blocklist: its sheets, rows and menus.
            { tag: "Block a Domain", steps: [
                show("Blocklist"), { tab: "addDOMAIN" },
                { key: Qt.Key_Space, until: () => opened("addDomainSheet"), opens: "Block a Domain" }, { round: true },
                { tab: "domainField" }, { type: "not a domain" },
                { tab: "blockButton" },
                { key: Qt.Key_Space, as: "Block with an invalid domain", until: () => shown(main, "sheetError"), focus: "blockButton",
                  alerts: "“not a domain” is not a domain name. Enter one such as example.com." },
                { key: Qt.Key_Escape, until: () => !opened("addDomainSheet"), focus: "addDOMAIN" },
                { key: Qt.Key_Return, until: () => opened("addDomainSheet") }, { tab: "cancelButton" },
                { key: Qt.Key_Space, until: () => !opened("addDomainSheet"), focus: "addDOMAIN" },
            ] },
            { tag: "Block a Service", steps: [
                show("Blocklist"), { tab: "addSERVICE" },
                { key: Qt.Key_Return, until: () => opened("serviceSheet"), opens: "Block a Service" }, { round: true },
                { moves: "catalogue", key: Qt.Key_PageDown }, { moves: "catalogue", key: Qt.Key_End },
                { moves: "catalogue", key: Qt.Key_PageUp },
                { key: Qt.Key_Escape, until: () => !opened("serviceSheet"), focus: "addSERVICE" },
            ] },
            { tag: "remove a domain", person: "user", steps: [
                show("Blocklist"), { tab: item => isRemove(item, "domainRow-"), as: "a domain's trash", nth: 2 },
                { key: Qt.Key_Return, before: countRows, as: "Return on a domain's trash", until: rowGone, focus: item => inRow(item, "domainRow-") },
                { tab: item => true, as: "the next control" },
            ] },
            { tag: "remove a service", person: "user", steps: [
                show("Blocklist"), { tab: item => isRemove(item, "serviceRow-"), as: "a service's trash" },
                { key: Qt.Key_Return, before: countRows, as: "Return on a service's trash", until: rowGone, focus: item => inRow(item, "serviceRow-") },
                { tab: item => true, as: "the next control" },
            ] },
            { tag: "schedule", person: "user", steps: [
                show("Blocklist"), { tab: "scheduleBadge" },
                { key: Qt.Key_Space, until: () => opened("scheduleSheet"), opens: "Schedule" }, { round: true },
                { tab: "alwaysChoice" }, { key: Qt.Key_Right, until: () => shown(main, "fromField"), focus: "scheduledChoice" },
                { reads: "Schedule, scheduled" }, { round: true },
                { tab: "fromField" }, { key: Qt.Key_Up, as: "Up in FROM", valueSaid: true },
                { tab: "untilField" }, { key: Qt.Key_Down, as: "Down in UNTIL", valueSaid: true },
                { tab: "zoneMenuButton" }, { key: Qt.Key_Space, until: () => opened("zoneMenu"), opens: "time-zone menu" },
                // A list takes End, Home and the first letter of a row, as lists do.
                { key: Qt.Key_End, as: "End in the time-zone menu", focus: zoneAt(list => list.count - 1) },
                { key: Qt.Key_Home, as: "Home in the time-zone menu", focus: zoneAt(list => 0) },
                { key: Qt.Key_L, as: "L in the time-zone menu", focus: item => zoneAt(list => list.currentIndex)(item) && says(AccessibleTree.name(item).slice(0, 1), "l") },
                ...Array(40).fill({ key: Qt.Key_Down, as: "Down in the time-zone menu" }),
                { key: Qt.Key_Escape, until: () => !opened("zoneMenu"), focus: "zoneMenuButton", as: "Escape from the time-zone menu" },
                { key: Qt.Key_Escape, until: () => !opened("scheduleSheet"), focus: "scheduleBadge" },
                { key: Qt.Key_Space, until: () => opened("scheduleSheet"), focus: "alwaysChoice", as: "Space on scheduleBadge again" },
                { tab: "scheduleCancel" }, { key: Qt.Key_Space, until: () => !opened("scheduleSheet"), focus: "scheduleBadge" },
            ] },
            { tag: "device picker", person: "user", steps: [
                show("Blocklist"), { tab: "deviceBadge" },
                { key: Qt.Key_Space, until: () => opened("devicePicker"), opens: "device picker" },
                { key: Qt.Key_Escape, until: () => !opened("devicePicker"), focus: "deviceBadge" },
            ] },
            { tag: "lockdown", person: "user", steps: [
                show("Blocklist"), { tab: "lockdownSwitch" }, { key: Qt.Key_Space, focus: "lockdownSwitch" },
            ] },

            // Partners: the list, a partner's pages, an alert and its reply.
            { tag: "partner pages", person: "user", steps: [
                show("Partners"), { tab: isAnn, as: "Ann's row" },
                { key: Qt.Key_Space, until: partnersAt("page-dashboard", "activityRow"), opens: "partner page" }, { round: true },
                { tab: "blocklistRow" }, { key: Qt.Key_Return, until: partnersAt("page-partnerBlocklist"), opens: "partner's blocklist" },
                { round: true }, { key: Qt.Key_Escape, as: "Escape back to the Blocklist row", until: partnersAt("page-dashboard"), focus: "blocklistRow" },
                { tab: "filtersRow" }, { key: Qt.Key_Space, until: partnersAt("page-partnerFilters"), opens: "partner's filters" },
                { round: true }, { tab: "backButton" }, { key: Qt.Key_Space, until: partnersAt("page-dashboard"), focus: "filtersRow" },
                { tab: "seeAll" }, { key: Qt.Key_Return, until: partnersAt("page-partnerHistory", "historyRow"), opens: "partner's history" },
                { round: true }, { key: Qt.Key_Escape, as: "Escape back to SEE ALL", until: partnersAt("page-dashboard"), focus: "seeAll" },
                { key: Qt.Key_Escape, until: partnersAt("partnersList"), focus: isAnn },
            ] },
            { tag: "watcher's page", person: "user", steps: [
                show("Partners"), { tab: "monitorsYouRow" },
                { key: Qt.Key_Return, until: partnersAt("page-dashboard"), opens: "watcher's page" }, { round: true },
                { tab: "backButton" }, { key: Qt.Key_Return, until: partnersAt("partnersList"), focus: "monitorsYouRow" },
            ] },
            { tag: "Escape from the sidebar on Partners", person: "user", steps: [
                show("Partners"), { tab: isAnn, as: "Ann's row" },
                { key: Qt.Key_Space, until: partnersAt("page-dashboard", "activityRow") },
                { tab: inSidebar, back: true, as: "the sidebar" },
                { key: Qt.Key_Escape, as: "Escape in the sidebar", until: partnersAt("partnersList"), focus: isAnn },
            ] },
            { tag: "reply sent", person: "user", steps: [
                ...toPartnerAlert(), { tab: "respondButton" },
                { key: Qt.Key_Space, until: () => shown(main, "replyComposer"), focus: "composerField", opens: "reply" }, { round: true },
                { tab: "composerField" }, { type: "ok" },
                { key: Qt.Key_Return, until: () => !shown(main, "replyComposer"), focus: "respondButton" },
                { key: Qt.Key_Escape, until: partnersAt("page-dashboard"), focus: "activityRow" },
            ] },
            { tag: "reply given up", person: "user", steps: [
                ...toPartnerAlert(), { tab: "respondButton" },
                { key: Qt.Key_Space, until: () => shown(main, "replyComposer"), focus: "composerField" },
                { tab: "cancelButton" }, { key: Qt.Key_Space, as: "Space on CANCEL", until: () => !shown(main, "replyComposer") },
                { key: Qt.Key_Tab, as: "Tab after giving up" },
            ] },
            { tag: "reply closed by Escape", person: "user", steps: [
                ...toPartnerAlert(), { tab: "respondButton" },
                { key: Qt.Key_Space, until: () => shown(main, "replyComposer"), focus: "composerField" },
                { key: Qt.Key_Escape, as: "Escape in the empty reply", focus: "respondButton",
                  until: () => !shown(main, "replyComposer") && partnersAt("page-alertConversation")() },
            ] },
            { tag: "reply cancelled by Escape", person: "user", steps: [
                ...toPartnerAlert(), { tab: "respondButton" },
                { key: Qt.Key_Space, until: () => shown(main, "replyComposer"), focus: "composerField" }, { type: "not now" },
                { key: Qt.Key_Escape, as: "Escape in a reply with text", focus: "respondButton",
                  until: () => !shown(main, "replyComposer") && partnersAt("page-alertConversation")() },
            ] },
            { tag: "reply given up on Home", person: "user", steps: [
                show("Home"), { tab: isAnn, as: "Ann's card" },
                { key: Qt.Key_Space, until: homeAt("page-partnerDashboard", "activityRow") }, { tab: "activityRow" },
                { key: Qt.Key_Return, until: homeAt("screen-alert", "respondButton") }, { tab: "respondButton" },
                ...givingUp("respondButton", "replyComposer", "cancelButton", homeAt("screen-alert")),
            ] },
            { tag: "Accept Invite", steps: [
                show("Partners"), { tab: "acceptInviteButton" },
                { key: Qt.Key_Space, until: () => opened("acceptInviteSheet"), opens: "Accept Invite" }, { round: true },
                { tab: "codeField" }, { type: "zz9zz9" }, { tab: "acceptButton" },
                { key: Qt.Key_Space, as: "Accept with a wrong code", until: () => shown(main, "sheetError"), focus: "acceptButton",
                  alerts: "Invalid code." },
                { key: Qt.Key_Escape, until: () => !opened("acceptInviteSheet"), focus: "acceptInviteButton" },
            ] },
            { tag: "invite code by Return", steps: [
                show("Partners"), { tab: "acceptInviteButton" },
                { key: Qt.Key_Space, until: () => opened("acceptInviteSheet") }, { tab: "codeField" }, { type: "zz9zz9" },
                { key: Qt.Key_Return, as: "Return in the code field", until: () => shown(main, "sheetError"), focus: "codeField",
                  alerts: "Invalid code." },
            ] },
            { tag: "sharing", person: "user", steps: [
                show("Partners"), { tab: item => within(item, find("shareBlocklistRow")), as: "Blocklist Changes" },
                { key: Qt.Key_Space, as: "Space on Blocklist Changes" }, { key: Qt.Key_Space, as: "Space on Blocklist Changes again" },
            ] },

            // Home: its cards, feeds and the pages below them.
            { tag: "partner card below the fold", person: "user", steps: [
                show("Home"), { tab: "partnerCard", nth: 4, as: "the last partner card" },
                { key: Qt.Key_Space, until: homeAt("page-partnerDashboard"), opens: "partner page from Home" }, { round: true },
                { key: Qt.Key_Escape, as: "Escape back to the card", until: homeAt("dashboard"), focus: "partnerCard" },
                { key: Qt.Key_Return, until: homeAt("page-partnerDashboard") }, { tab: "backButton" },
                { key: Qt.Key_Space, until: homeAt("dashboard"), focus: "partnerCard" },
            ] },
            { tag: "alert from a partner page on Home", person: "user", steps: [
                show("Home"), { tab: isAnn, as: "Ann's card" },
                { key: Qt.Key_Space, until: homeAt("page-partnerDashboard", "activityRow") }, { tab: "activityRow" },
                { key: Qt.Key_Return, until: homeAt("screen-alert"), opens: "alert" }, { round: true },
                { key: Qt.Key_Escape, as: "Escape from the alert", until: homeAt("page-partnerDashboard"), focus: "activityRow" },
            ] },
            { tag: "alert from a partner's history on Home", person: "user", steps: [
                show("Home"), { tab: isAnn, as: "Ann's card" },
                { key: Qt.Key_Space, until: homeAt("page-partnerDashboard", "activityRow") }, { tab: "seeAll" },
                { key: Qt.Key_Space, until: homeAt("page-partnerHistory", "historyRow"), opens: "partner's history from Home" },
                { round: true }, { tab: "historyRow" },
                { key: Qt.Key_Space, until: homeAt("screen-alert") }, { tab: "backButton" },
                { key: Qt.Key_Space, as: "Back from the alert", until: homeAt("page-partnerHistory"), focus: "historyRow" },
            ] },
            { tag: "Home's SEE ALL", person: "user", steps: [
                show("Home"), { tab: "seeAll" },
                { key: Qt.Key_Space, until: () => /^page-all/.test(named(homePage())), opens: "all alerts" }, { round: true },
                { tab: "feedRow", nth: 2 }, { key: Qt.Key_Return, until: homeAt("screen-alert") },
                { key: Qt.Key_Escape, as: "Escape from the alert", until: () => /^page-all/.test(named(homePage())), focus: "feedRow" },
            ] },
            { tag: "own alert", person: "user", steps: [
                show("Home"), { tab: "feedRow" },
                { key: Qt.Key_Space, until: homeAt("screen-alert", "alertDetail"), opens: "own alert" }, { round: true },
                { tab: "backButton" }, { key: Qt.Key_Return, until: homeAt("dashboard"), focus: "feedRow" },
            ] },

            { tag: "own alert: explanation given up", person: "user", steps: [
                show("Home"), { tab: "feedRow" }, { key: Qt.Key_Space, until: homeAt("screen-alert", "alertDetail") },
                { tab: "broadcastToggle" },
                ...givingUp("broadcastToggle", "broadcastComposer", "broadcastToggle", homeAt("screen-alert")),
            ] },
            { tag: "own alert: reply given up", person: "user", steps: [
                show("Home"), { tab: "feedRow" }, { key: Qt.Key_Space, until: homeAt("screen-alert", "threadRespond") },
                { tab: "threadRespond" },
                ...givingUp("threadRespond", "threadComposer", "threadCancel", homeAt("screen-alert")),
            ] },

            // Filters and Settings.
            { tag: "filter toggle", steps: [
                show("Filters"), { tab: item => /^toggle-/.test(item.objectName), as: "a filter's toggle" },
                { key: Qt.Key_Space, as: "Space on a filter's toggle", focus: item => /^toggle-/.test(item.objectName) },
                { key: Qt.Key_Space, as: "Space on the toggle again", focus: item => /^toggle-/.test(item.objectName) },
            ] },
            { tag: "name typed", steps: [
                show("Settings"), { tab: "editName" },
                { key: Qt.Key_Space, until: () => shown(main, "nameField"), focus: "nameField" },
                { key: Qt.Key_Down, as: "Down while typing" }, { key: Qt.Key_PageDown, as: "PageDown while typing" },
                { key: Qt.Key_End, as: "End while typing" }, { type: "!" },
                { key: Qt.Key_Escape, as: "Escape in the name", until: () => !shown(main, "nameField"), focus: "editName" },
            ] },
            { tag: "avatar", steps: [
                show("Settings"), { tab: "avatarButton" },
                { key: Qt.Key_Space, until: () => opened("avatarSheet"), opens: "avatar" }, { round: true },
                { key: Qt.Key_Escape, until: () => !opened("avatarSheet"), focus: "avatarButton" },
            ] },
            { tag: "device renamed", person: "user", steps: [
                show("Settings"), { tab: "renameDevice" },
                { key: Qt.Key_Space, until: () => opened("renameAlert"), opens: "Rename Device" }, { round: true },
                { key: Qt.Key_Escape, until: () => !opened("renameAlert"), focus: "renameDevice" },
                { key: Qt.Key_Space, until: () => opened("renameAlert") }, { tab: "alertField" }, { type: " 2" },
                { key: Qt.Key_Return, as: "Return in the device name", until: () => !opened("renameAlert"), focus: "renameDevice" },
                { key: Qt.Key_Space, until: () => opened("renameAlert") }, { tab: "alertConfirm" },
                { key: Qt.Key_Space, as: "Save", until: () => !opened("renameAlert"), focus: "renameDevice" },
            ] },

            { tag: "sign out asked", steps: [
                show("Settings"), { tab: "signOutButton" },
                { key: Qt.Key_Space, until: () => opened("signOutAlert"), opens: "Sign Out question" }, { round: true },
                { key: Qt.Key_Escape, until: () => !opened("signOutAlert"), focus: "signOutButton" },
            ] },
            { tag: "delete account asked", steps: [
                show("Settings"), { tab: "deleteAccountButton" },
                { key: Qt.Key_Return, until: () => opened("deleteAlert"), opens: "Delete Account question" }, { round: true },
                { key: Qt.Key_Escape, until: () => !opened("deleteAlert"), focus: "deleteAccountButton" },
            ] },

            // A text field of a scrolling page has the keys: the keys that scroll leave the page alone.
            { tag: "typing a name keeps the page", person: "user", steps: [
                show("Settings"), { tab: "editName" },
                { key: Qt.Key_Space, until: () => shown(main, "nameField"), focus: "nameField" }, { type: "!" },
                ...typingKeepsPage("settingsScroll", "nameField"),
                { key: Qt.Key_Escape, until: () => !shown(main, "nameField"), focus: "editName" },
                { moves: "settingsScroll", key: Qt.Key_Down },
            ] },
            { tag: "typing a device name keeps the page", person: "user", steps: [
                show("Settings"), { tab: "renameDevice" },
                { key: Qt.Key_Space, until: () => opened("renameAlert") }, { tab: "alertField" }, { type: " 3" },
                ...typingKeepsPage("settingsScroll", "alertField"),
                { key: Qt.Key_Escape, until: () => !opened("renameAlert"), focus: "renameDevice" },
            ] },
            { tag: "typing a domain keeps the page", person: "user", steps: [
                show("Blocklist"), { tab: "addDOMAIN" },
                { key: Qt.Key_Space, until: () => opened("addDomainSheet") }, { tab: "domainField" }, { type: "a.example" },
                ...typingKeepsPage("scrollArea", "domainField"),
                { key: Qt.Key_Escape, until: () => !opened("addDomainSheet"), focus: "addDOMAIN" },
            ] },
            { tag: "typing a code keeps the page", person: "user", steps: [
                show("Partners"), { tab: "acceptInviteButton" },
                { key: Qt.Key_Space, until: () => opened("acceptInviteSheet") }, { tab: "codeField" }, { type: "zz9" },
                ...typingKeepsPage("listScroller", "codeField"),
                { key: Qt.Key_Escape, until: () => !opened("acceptInviteSheet"), focus: "acceptInviteButton" },
            ] },
        ]

        // Step makers and tests for the table.
        function show(destination) { return { show: destination } }
        // A box opened by `opener` and given up three ways: `cancel` by key with a draft, Escape
        // with a draft, Escape in the empty box. Each time the keyboard is back on the opener and
        // the page is still shown (`at`): Escape closes the box only.
        function givingUp(opener, composer, cancel, at) {
            const open = { key: Qt.Key_Space, until: () => !!shown(main, composer), focus: "composerField" }
            const closed = () => !shown(main, composer) && at()
            return [open, { type: "not now" }, { tab: cancel },
                    { key: Qt.Key_Return, as: "Return on " + cancel + " with a draft", until: closed, focus: opener },
                    open, { type: "not now" },
                    { key: Qt.Key_Escape, as: "Escape in " + composer + " with a draft", until: closed, focus: opener },
                    open, { key: Qt.Key_Escape, as: "Escape in the empty " + composer, until: closed, focus: opener },
                    { key: Qt.Key_Tab, as: "Tab after giving up" }]
        }
        // Every key that scrolls a page, pressed while `field` has the keys: `page` stays put.
        function typingKeepsPage(page, field) {
            return [Qt.Key_Down, Qt.Key_PageDown, Qt.Key_End, Qt.Key_Up, Qt.Key_PageUp, Qt.Key_Home]
                .map(key => ({ stays: page, key: key, focus: field }))
        }
        function toPartnerAlert() {
            return [show("Partners"), { tab: isAnn, as: "Ann's row" },
                    { key: Qt.Key_Space, until: partnersAt("page-dashboard", "activityRow") }, { tab: "activityRow" },
                    { key: Qt.Key_Return, until: partnersAt("page-alertConversation", "respondButton"), opens: "partner's alert" }]
        }
        // The person an item shows (a card's or a row's model).
        function personOf(item) {
            for (let up = item; up; up = up.parent) {
                if (up.model && typeof up.model.name === "string")
                    return up.model.name
            }
            return ""
        }
        function isAnn(item) { return /^(partnerCard|monitoredRow)$/.test(item.objectName) && personOf(item).startsWith("Ann") }
        function inPopup(item) {
            for (let up = item; up; up = up.parent) {
                if (/^QQuickPopupItem/.test(String(up)))
                    return true
            }
            return false
        }
        function inSidebar(item) { return within(item, findChild(main, "sidebar")) }
        // In a row of the Blocklist ("domainRow-", "serviceRow-").
        function inRow(item, kind) {
            for (let up = item; up; up = up.parent) {
                if (up.objectName.startsWith(kind))
                    return true
            }
            return false
        }
        // A row of the time-zone list with the keyboard, at the index `at(list)` gives.
        function zoneAt(at) {
            return item => {
                let list = item.parent
                while (list && list.currentItem === undefined)
                    list = list.parent
                return /^zone-/.test(item.objectName) && !!list && list.currentItem === item && list.currentIndex === at(list)
            }
        }
        function isRemove(item, kind) { return item.objectName === "removeButton" && inRow(item, kind) }
        property int rowsBefore: 0
        function countRows() { rowsBefore = allNamed(main, "removeButton").length }
        function rowGone() {
            return allNamed(main, "removeButton").length < rowsBefore
        }
        function homePage() {
            const home = findChild(main, "screen-Home")
            return home ? home.currentItem : null
        }
        function partnersPage() {
            const loader = findChild(main, "partnersPage")
            return loader ? loader.item : null
        }
        // The page named `name` shown, with `control` loaded on it when given. A page shown may
        // have the keys itself.
        function pageShown(page, name, control) {
            const test = () => named(page()) === name && (!control || !!shown(page(), control))
            test.page = true
            return test
        }
        function homeAt(name, control) { return pageShown(homePage, name, control) }
        function partnersAt(name, control) { return pageShown(partnersPage, name, control) }
        readonly property var ready: ({
            Home: () => shown(main, user ? "partnerCard" : "gettingStarted"),
            Blocklist: () => user ? shown(main, "removeButton") && shown(main, "serviceRows") : shown(main, "domainsEmpty"),
            Partners: () => shown(main, "acceptInviteButton") && (!user || shown(main, "monitorsYouRow")),
            Filters: () => shown(main, "filterList"),
            Settings: () => shown(main, "editName") && (!user || shown(main, "renameDevice")),
        })

        // ---- what a screen reader is told ----------------------------------------------------

        // The words each page and sheet draws, read off its pictures. Each is in the
        // accessibility tree as often as it is drawn (a node's name, description or value says
        // it; in a sheet, a node of the sheet). A RegExp stands for every text drawn that it
        // matches whole (times, dates, domains), and may match none. `title`: a sheet's, which
        // must name its dialog. The sidebar's words are a page's too; `common` every page's and
        // sheet's.
        readonly property var common: [/^\d+$/, /^(\d+[mhdw]|now)$/]
        readonly property var sidebarWords: ["Protected", "Home", "Blocklist", "Partners", "Filters", "Settings"]
        readonly property var pageWords: ({
            "Home": {
                guest: ["Dashboard", "GETTING STARTED", "Add a Partner", "Invite someone to hold you accountable",
                        "Set Up Blocklist", "Choose which sites and apps to block"],
                user: ["Dashboard", "NOTIFICATIONS SENT TO PARTNERS", "SEE ALL", "Protection", "ON", "OFF", "Queued for", "Ben"],
            },
            "Blocklist": {
                words: ["Manage blocked domains, services, and lockdown mode", "LOCKDOWN MODE",
                        "Blocks everything except Quelmo + the services it needs", "BLOCKED DOMAINS", "DOMAIN"],
                guest: ["No blocked domains yet", "Click \"Block Domain\" or \"Block Service\" to add your first rule.",
                        "BLOCKED SERVICES", "SERVICE"],
                user: ["ALWAYS", "reddit.com", /^[a-z0-9-]+(\.[a-z0-9-]+)+$/],
            },
            "Partners": {
                // The code is spelled out and the partners' counts said in words: neither is said as drawn.
                words: ["Manage accountability partnerships", "YOUR INVITE CODE", "Accept an Invite Code"],
                guest: ["No partnerships yet", "Accept an invite code or share yours below.", "NOTIFICATION SHARING",
                        "Choose what your partners are notified about.", "Protection Status",
                        "Share when you enable or disable protection.", "Blocklist Changes"],
                user: ["Ann Lee", "Carl Diaz", "Dana Wu", "Eve Ford", "MONITORS YOU", "Ben Cole"],
            },
            "Filters": {
                words: ["Control default DNS protection filters", "Adult Content Filter",
                        "Block explicit and adult websites via parental control list.", "Safe Browsing",
                        "Block known malware, phishing, and scam domains.", "SAFE SEARCH",
                        "Enforce safe search on supported engines.", "Google", "Bing", "DuckDuckGo", "YouTube", "SAFE MODE"],
            },
            "Settings": {
                words: ["Account and protection", "APPEARANCE", "SYSTEM", "LIGHT", "DARK", "ACCOUNT", "Olivia Stone",
                        "No email linked", "PROTECTION", "Content Blocking Active",
                        "Blocks websites and services across all apps and browsers", "DISABLE", "NOTIFICATIONS",
                        "Protection Alerts", "When a partner disables their protection", "Blocklist Changes",
                        "When a partner changes their blocked sites or services"],
            },
            "Settings, scrolled down": {
                words: ["DEVICES", "Privacy Policy", "Terms of Service", "Support", "SIGN OUT", "DELETE ACCOUNT"],
                guest: ["No devices found"],
                user: ["Olivia's MacBook", "THIS DEVICE", "Computer"],
            },
            "Block a Domain": { title: "Block a Domain", words: ["SUBDOMAINS INCLUDED AUTOMATICALLY", "example.com", "CANCEL", "BLOCK DOMAIN"] },
            "Block a Service": {
                title: "Services",
                words: ["Block apps and services by category", "Social Media", "BLOCK ALL", "Facebook", "Instagram", "TikTok",
                        "Dating", "Tinder"],
            },
            "Schedule": {
                title: /^[a-z0-9-]+(\.[a-z0-9-]+)+$/,
                words: ["Set when this block is active.", "ALWAYS", "SCHEDULED", "Blocked at all times, on all days.", "Cancel",
                        "SET TO ALWAYS"],
            },
            "Schedule, scheduled": {
                title: /^[a-z0-9-]+(\.[a-z0-9-]+)+$/,
                words: ["Set when this block is active.", "ALWAYS", "SCHEDULED", "Blocked only during the hours and days you choose.",
                        "DAYS", "WEEKDAYS", "WEEKENDS", "DAILY", "FROM", "UNTIL", "UTC (UTC)", "Cancel", "SAVE SCHEDULE"],
            },
            "time-zone menu": { words: ["UTC (UTC)", "New York (EST)", "Chicago (CST)", "London (GMT)"] },
            "device picker": { words: ["ACTIVE ON", "Olivia's MacBook"] },
            "Accept Invite": {
                title: "Accept invite",
                words: ["ENTER YOUR PARTNER'S 6-CHARACTER CODE", "ABC123", "ACCEPT INVITE", "Cancel"],
            },
            "avatar": { title: "Choose Avatar", words: ["AVATAR", "DONE"] },
            "Rename Device": { title: "Rename Device", words: ["Enter a new name for this device.", "CANCEL", "SAVE"] },
            "Sign Out question": { title: "Sign Out" },
            "Delete Account question": { title: "Delete Account" },
            "partner page": {
                words: ["Ann Lee", "You monitor", /^[A-Z]+ \d{4}$/, "Protected", "Active now", "ACTIVITY", "SEE ALL", "Blocked",
                        "reddit.com"],
            },
            "partner page from Home": {
                words: ["Eve Ford", "You monitor", "Protected", "Active now", "ACTIVITY", "Blocked", "reddit.com", "DETAILS",
                        "Blocklist"],
            },
            "partner's blocklist": {
                words: ["Read-only view of blocked domains and services", "BLOCKED DOMAINS", "reddit.com", "ALWAYS",
                        /^Added \d+ \w+ \d{4}, [\d:]+$/],
            },
            "partner's filters": {
                words: ["Read-only DNS filter settings", "Settings of Ann Lee's laptop", "Adult Content Filter",
                        "Block explicit and adult websites via parental control list.", "Safe Browsing",
                        "Block known malware, phishing, and scam domains.", "SAFE SEARCH", "OFF",
                        "Enforce safe search on supported engines."],
            },
            "partner's history": { words: ["History", "Activity for Ann Lee", "Ann Lee", "Blocked", "reddit.com"] },
            "partner's history from Home": { words: ["History", "Activity for Ann Lee", "Ann Lee", "Blocked", "reddit.com"] },
            "watcher's page": {
                words: ["Ben Cole", "Monitors you", "MONITORING",
                        "This person can see your protection status, activity history, and blocklist settings.", "YOU SHARE",
                        "Protection Status", "SHARED", "Blocklist Changes"],
            },
            "partner's alert": {
                words: ["Ann", "Blocked", "reddit.com", "EXPLANATION", "No explanation added yet", "CONVERSATION", "RESPOND TO",
                        /^\d+ (minute|hour|day)s? ago$/],
            },
            "alert": {
                words: ["Ann", "Blocked", "reddit.com", "EXPLANATION", "No explanation added yet", "CONVERSATION", "RESPOND TO",
                        /^\d+ (minute|hour|day)s? ago$/],
            },
            "reply": { words: ["EXPLANATION", "CONVERSATION", "Send a message...", "SEND", "CANCEL"] },
            "all alerts": { words: ["Notifications Sent to Partners", "Protection", "ON", "OFF", "Queued for", "Ben"] },
            "own alert": {
                words: ["Details", "Protection", "ON", "OFF", /^\d+ (minute|hour|day)s? ago$/, "Sent to", "Ben", "EXPLANATION",
                        "No explanation added yet", "Notifies", "ADD EXPLANATION", "Saw this, all fine?", "RESPOND TO"],
            },
        })

        // Text as a screen reader's user meets it: quotes as typed, any case, spaces folded.
        function plain(text) {
            return String(text).replace(/[“”]/g, '"').replace(/[‘’]/g, "'").replace(/\s+/g, " ").trim().toLowerCase()
        }
        // Whether `text` says `phrase`, as whole words.
        function says(text, phrase) {
            const whole = plain(text), part = plain(phrase)
            if (part === "")
                return false
            for (let at = whole.indexOf(part); at >= 0; at = whole.indexOf(part, at + 1)) {
                const before = at > 0 ? whole[at - 1] : " ", after = at + part.length < whole.length ? whole[at + part.length] : " "
                if (!/[a-z0-9]/.test(before) && !/[a-z0-9]/.test(after))
                    return true
            }
            return false
        }
        // A short time drawn as letters ("20m", "1mo") is said in words ("20 minutes").
        function saysAloud(text, phrase) {
            if (says(text, phrase))
                return true
            const letters = /^(\d+)(m|h|d|w|mo|y)$/.exec(plain(phrase))
            if (!letters)
                return false
            const unit = { m: "minute", h: "hour", d: "day", w: "week", mo: "month", y: "year" }[letters[2]]
            return says(text, letters[1] + " " + unit + (letters[1] === "1" ? "" : "s"))
        }
        function nodeText(node) { return [node.name, node.description, node.value].join(" | ") }
        function popupOf(item) {
            for (let up = item; up; up = up.parent) {
                if (/^QQuickPopupItem/.test(String(up)))
                    return up
            }
            return null
        }
        // The texts drawn in `region`: shown, not faded out, and inside the window and every
        // clipping item around them. A person's avatar is a picture, whatever letters it draws.
        function drawnTexts(region) {
            const found = []
            const overlap = (a, b) => {
                const x = Math.max(a.x, b.x), y = Math.max(a.y, b.y)
                return { x: x, y: y, width: Math.min(a.x + a.width, b.x + b.width) - x, height: Math.min(a.y + a.height, b.y + b.height) - y }
            }
            const visit = (item, clip, strength) => {
                strength *= item.opacity
                if (!item.visible || strength < 0.01 || clip.width <= 0 || clip.height <= 0 || /^UserAvatarView/.test(String(item)))
                    return
                const box = boxOf(item)
                if (typeof item.text === "string" && item.truncated !== undefined && item.cursorPosition === undefined
                        && item.text.trim() !== "") {
                    const seen = overlap(box, clip)
                    if (seen.width > 0 && seen.height > 0)
                        found.push({ text: item.text, item: item })
                }
                const inner = item.clip ? overlap(clip, box) : clip
                for (let i = 0; i < item.children.length; ++i)
                    visit(item.children[i], inner, strength)
            }
            let strength = 1
            for (let up = region.parent; up; up = up.parent)
                strength *= up.opacity
            visit(region, { x: 0, y: 0, width: root.width, height: root.height }, strength)
            return found
        }
        // The phrases an entry of `pageWords` stands for among the texts drawn.
        function phrasesOf(entry, drawn) {
            if (typeof entry === "string")
                return [entry]
            const matched = drawn.map(d => d.text.trim()).filter(text => entry.test(text))
            return matched.filter((text, i) => matched.indexOf(text) === i)
        }
        function isDrawn(entry, drawn) {
            return typeof entry !== "string" || drawn.some(d => says(d.text, entry))
        }

        // What the drawing shows of a control, read where the drawing reads it: `on` for a
        // switch, `chosen` for one of a set (a destination, a segment, a list's row), `time` for
        // a time field. Empty for a control that draws none of these.
        function drawnState(item) {
            if (item.focusPolicy !== undefined && typeof item.isOn === "boolean")
                return { on: item.isOn }
            const name = item.objectName
            if (/^day-\d$/.test(name))
                return { on: item.selected }
            if (/^nav-/.test(name))
                return { chosen: main.selection === name.slice(4) }
            if (/^appearance-/.test(name))
                return { chosen: fakePreferences.macAppearance === name.slice(11) }
            if (name === "alwaysChoice" || name === "scheduledChoice")
                return { chosen: item.chosen }
            if (/^zone-/.test(name)) {
                for (let up = item.parent; up; up = up.parent) {
                    if (up.currentItem !== undefined)
                        return { chosen: up.currentItem === item }
                }
            }
            const time = drawnTexts(item).map(d => d.text.trim()).join("")
            if (/^\d{1,2}:\d{2}$/.test(time))
                return { time: time }
            return {}
        }
        // Where what the tree says of `item` (its node `node`) differs from what is drawn, or "".
        function stateBreak(item, node) {
            const drawn = drawnState(item)
            if (!!node.disabled !== !item.enabled)
                return named(item) + (item.enabled ? " is drawn enabled but said disabled" : " is drawn disabled but not said disabled")
            if (drawn.on !== undefined) {
                if (typeof drawn.on !== "boolean")
                    return named(item) + ": what it draws cannot be read"
                const asSwitch = node.role === "CheckBox" || node.role === "Button" || node.role === "PushButton"
                if (!asSwitch || !node.checkable || !!node.checked !== drawn.on)
                    return named(item) + " is drawn as a switch " + (drawn.on ? "on" : "off") + " but said as " + node.role
                        + (node.checkable ? ", checkable" : ", not checkable") + (node.checked ? ", checked" : ", not checked")
            }
            if (drawn.chosen !== undefined) {
                if (typeof drawn.chosen !== "boolean")
                    return named(item) + ": what it draws cannot be read"
                // Selected, or the checked one of radio buttons or tabs.
                const said = !!node.selected || ((node.role === "RadioButton" || node.role === "PageTab") && !!node.checked)
                if (said !== drawn.chosen)
                    return named(item) + " is drawn " + (drawn.chosen ? "selected" : "not selected") + " but said "
                        + node.role + (said ? ", selected" : ", not selected")
            }
            if (drawn.time !== undefined && plain(node.value).replace(/\s/g, "").indexOf(drawn.time) < 0)
                return named(item) + " shows " + drawn.time + " but its value is “" + node.value + "”"
            return ""
        }
        readonly property var controlRoles: ["Button", "PushButton", "CheckBox", "RadioButton", "ListItem", "PageTab", "MenuItem",
                                             "Link", "ComboBox", "SpinBox", "Slider", "EditableText", "ButtonMenu",
                                             "ButtonDropDown", "TreeItem", "Cell"]
        // The focused control as the tree says it: a role that takes input, a name that says
        // something it draws, and its states as drawn.
        function saidBreak(item) {
            const node = AccessibleTree.node(item)
            const field = item.cursorPosition !== undefined
            if (field ? node.role !== "EditableText" : controlRoles.indexOf(node.role) < 0)
                return { check: "role", detail: named(item) + " is said as " + (node.role || "nothing") }
            const texts = drawnTexts(item).map(d => d.text.trim()).filter(text => text.length >= 2)
            if (texts.length > 0 && !texts.some(text => says(nodeText(node), text)))
                return { check: "said", detail: named(item) + " is said “" + nodeText(node) + "” but draws “" + texts.join("”, “") + "”" }
            const state = stateBreak(item, node)
            return state ? { check: "state", detail: state } : null
        }

        // Reads the page or sheet shown as `label` against its row of `pageWords`: its words
        // drawn are in the tree as often, every control's state is said as drawn, and a sheet is
        // a dialog named by its title with nothing behind it showing.
        function readPage(label) {
            const row = pageWords[label]
            if (!row || stopped)
                return
            const popup = popupOf(focused())
            const region = popup || windowItem()
            const entries = common.concat(row.words || [], row[WalkProbe.person] || [], popup ? [] : sidebarWords,
                                          row.title ? [row.title] : [])
            // The page may still be loading: its words are waited for, never the tree.
            let drawn = drawnTexts(region)
            for (const deadline = Date.now() + 10000; entries.some(entry => !isDrawn(entry, drawn)) && Date.now() < deadline;) {
                wait(50)
                drawn = drawnTexts(region)
            }
            const where = "reading " + label
            const undrawn = entries.filter(entry => !isDrawn(entry, drawn))
            if (undrawn.length > 0)
                return record(where, { check: "words", detail: "not drawn: “" + undrawn.join("”, “") + "” (the table is not what the screen shows)" })
            const nodes = AccessibleTree.showing(root.Window.window)
            const mine = popup ? nodes.filter(node => within(node.object, popup)) : nodes
            const unsaid = []
            for (const entry of entries) {
                for (const phrase of phrasesOf(entry, drawn)) {
                    const times = drawn.filter(d => says(d.text, phrase)).length
                    const said = mine.filter(node => saysAloud(nodeText(node), phrase)).length
                    if (said < times && unsaid.indexOf(phrase) < 0)
                        unsaid.push("“" + phrase + "” drawn " + times + "×, said " + said + "×")
                }
            }
            record(where + ": words", unsaid.length > 0 ? { check: "words", detail: unsaid.join("; ") } : null)

            const states = []
            const visit = item => {
                if (!item || !item.visible)
                    return
                if ((item.activeFocusOnTab || item.focusPolicy !== undefined) && !/^QQuickPopupItem/.test(String(item))) {
                    const broken = stateBreak(item, AccessibleTree.node(item))
                    if (broken)
                        states.push(broken)
                }
                for (let i = 0; i < item.children.length; ++i)
                    visit(item.children[i])
            }
            visit(region)
            record(where + ": states", states.length > 0 ? { check: "state", detail: states.join("; ") } : null)

            if (!row.title)
                return
            const title = phrasesOf(row.title, drawnTexts(region))[0] || String(row.title)
            const dialogs = mine.filter(node => (node.role === "Dialog" || node.role === "AlertMessage") && within(focused(), node.object))
            let broken = null
            if (dialogs.length === 0)
                broken = { check: "dialog", detail: "the sheet “" + title + "” is not a dialog around the focus" }
            else if (!dialogs.some(node => says(node.name, title)))
                broken = { check: "dialog", detail: "the sheet is named “" + dialogs.map(node => node.name).join("”, “") + "”, not “" + title + "”" }
            record(where + ": dialog", broken)
            const behind = nodes.filter(node => node.role !== "Window" && node.object && !within(node.object, popup) && !within(popup, node.object))
            record(where + ": behind", behind.length === 0 ? null
                   : { check: "behind", detail: behind.length + " nodes behind the sheet are showing: “"
                       + behind.slice(0, 6).map(node => node.name || node.role).join("”, “") + "”…" })
        }

        // A message the key brought is drawn, in the tree, and was told: a notification shown with it,
        // or the focused control's description changed to say it.
        function alertBreak(message, events) {
            const item = focused()
            if (!drawnTexts(popupOf(item) || windowItem()).some(d => says(d.text, message)))
                return { check: "alert", detail: "“" + message + "” is not drawn" }
            if (!AccessibleTree.showing(root.Window.window).some(node => says(nodeText(node), message)))
                return { check: "alert", detail: "“" + message + "” is drawn but not in the tree" }
            const told = events.some(event => {
                if (event.type === "ObjectShow" && event.object) {
                    const now = AccessibleTree.node(event.object)
                    return now.role === "Notification" && (says(nodeText(now), message) || says(nodeText(event), message))
                }
                return event.type === "DescriptionChanged" && event.object === item && says(AccessibleTree.node(item).description, message)
            })
            return told ? null : { check: "alert", detail: "“" + message + "” is in the tree, but no notification showed it and the description of "
                                   + named(item) + " did not change to it" }
        }
        // The key changed the focused field's value, and the field told so.
        function valueBreak(events) {
            const item = focused()
            const told = events.some(event => event.object === item
                                     && ["ValueChanged", "TextUpdated", "TextInserted", "TextRemoved"].indexOf(event.type) >= 0)
            return told ? null : { check: "value", detail: named(item) + " changed to “" + drawnTexts(item).map(d => d.text).join("")
                                   + "” without telling: " + events.filter(event => event.object === item).map(event => event.type).join(", ") }
        }

        // ---- the rule, checked after every key -----------------------------------------------

        function focused() { return root.Window.activeFocusItem }
        // An item by its name, else its type (without the address, which changes from run to run).
        function named(item) {
            if (!item)
                return "nothing"
            try {
                return item.objectName || String(item).replace(/(_QML)?_\d+/, "").replace(/\(.*$/, "")
            } catch (error) {
                return "a deleted item"
            }
        }
        function within(item, ancestor) {
            for (let up = item; up; up = up.parent) {
                if (up === ancestor)
                    return true
            }
            return false
        }
        function shown(container, name) {
            const found = container ? findChild(container, name) : null
            return found && found.visible ? found : null
        }
        // Every object named `name` under `container` (popups and their content included).
        function allNamed(container, name) {
            const found = []
            const visit = object => {
                if (!object)
                    return
                if (object.objectName === name)
                    found.push(object)
                const inner = object.data !== undefined ? object.data : [object.contentItem]
                for (let i = 0; i < inner.length; ++i)
                    visit(inner[i])
            }
            visit(container)
            return found
        }
        function windowItem() { return root.Window.window.contentItem }
        // The item named `name` in the main view, or in a popup over it.
        function find(name) { return findChild(main, name) || findChild(windowItem(), name) }
        // A popup named `name` (or its content) is open.
        function opened(name) {
            return allNamed(main, name).some(popup => popup.opened !== undefined ? popup.opened : popup.visible)
        }
        function screen() { return findChild(main, "content").item }
        // The Flickable named `name`, or the one of the ScrollView named so.
        function flickableOf(name) {
            const view = find(name)
            return view.contentY !== undefined ? view : view.contentItem
        }

        // The ring drawn for `item`: inside it, or inside the box around it (a text field's).
        function ringOf(item) {
            for (let around = item; around; around = around.parent) {
                for (let i = 0; i < around.children.length; ++i) {
                    const child = around.children[i]
                    if (child.objectName === "focusRing" && child.target === item)
                        return child
                }
            }
            return null
        }
        function boxOf(item) { return item.mapToItem(null, 0, 0, item.width, item.height) }
        function inside(box, outer) {
            return box.x >= outer.x - 0.5 && box.y >= outer.y - 0.5 && box.x + box.width <= outer.x + outer.width + 0.5
                && box.y + box.height <= outer.y + outer.height + 0.5
        }
        function boxText(box) { return Math.round(box.x) + "," + Math.round(box.y) + " " + Math.round(box.width) + "×" + Math.round(box.height) }

        // The first check the focus fails after a key, or null. `step.allowSidebar`: the key
        // went there by the Tab chain.
        function ruleBreak(step) {
            const item = focused()
            // A control, a text field, or a control given the keys by its popup (a menu's item);
            // not a popup's own frame nor a screen's root.
            if (!item || item === windowItem() || item === windowContent || item === main || !item.visible
                    || /^QQuick(PopupItem|Overlay|RootItem)/.test(String(item)))
                return { check: "focus", detail: "the keyboard is on " + named(item) }
            const control = item.activeFocusOnTab || item.cursorPosition !== undefined || item.focusPolicy !== undefined
                || inPopup(item)
            // A page just opened has the keys itself: the next Tab is its first control.
            if (!control && !(step.page && within(item, findChild(main, "stage"))))
                return { check: "focus", detail: "the keyboard is on " + named(item) }
            if (step.focus && !(typeof step.focus === "function" ? step.focus(item) : item.objectName === step.focus))
                return { check: "successor", detail: "the keyboard is on " + named(item) + ", not where it belongs" }
            // A page that keeps the keys itself is said by its name: a named title.
            if (!control) {
                if (AccessibleTree.name(item).trim() === "" || !AccessibleTree.listed(item))
                    return { check: "entry", detail: "the page took the keyboard on " + named(item) + ", which the tree names “"
                             + AccessibleTree.name(item) + "”" + (AccessibleTree.listed(item) ? "" : " and does not list") }
                return null
            }
            if (within(item, findChild(main, "sidebar")) && !step.allowSidebar)
                return { check: "sidebar", detail: named(item) + " in the sidebar" }
            let strength = 1
            for (let up = item; up; up = up.parent)
                strength *= up.opacity
            if (strength < 0.99)
                return { check: "focus", detail: named(item) + " is faded: " + strength.toFixed(2) }
            const ring = ringOf(item)
            const box = boxOf(ring && ring.visible ? ring : item)
            if (!inside(box, { x: 0, y: 0, width: root.width, height: root.height }))
                return { check: "window", detail: named(item) + " at " + boxText(box) + " leaves the window" }
            for (let up = (ring && ring.visible ? ring : item).parent; up; up = up.parent) {
                if (up.clip && !inside(box, boxOf(up)))
                    return { check: "clip", detail: named(item) + " at " + boxText(box) + " is cut off by " + named(up) + " at " + boxText(boxOf(up)) }
            }
            // A menu's entries, walked by the arrows, show the keys by their highlight.
            if ((!ring || !ring.visible) && !(inPopup(item) && !item.activeFocusOnTab))
                return { check: "ring", detail: "no ring on " + named(item) }
            if (AccessibleTree.name(item).trim() === "")
                return { check: "name", detail: named(item) + " has no accessible name" }
            if (!AccessibleTree.listed(item))
                return { check: "tree", detail: named(item) + " is not in the accessibility tree" }
            if (step.predicted !== undefined && item !== step.predicted)
                return { check: "next-tab", detail: "Tab went to " + named(item) + ", not " + named(step.predicted) }
            return saidBreak(item)
        }

        // ---- the walker --------------------------------------------------------------------------

        property string walkTag: ""
        property var failures: []
        property var faultsMet: []
        property var labelsReached: []
        property var controlsPassed: []
        // A fault that leaves the keyboard elsewhere ends the walk: the steps after it would
        // only find where it went.
        property bool stopped: false
        readonly property var stopping: ["focus", "successor", "sidebar", "next-tab", "until"]
        // What a busy machine may still be settling after a key: where the focus is and goes.
        readonly property var moving: ["focus", "successor", "sidebar", "window", "clip", "entry"]
        // Where Tab and Backtab go from the focus there is, as Qt's chain has it.
        property var prediction: ({})
        property int keyCount: 0
        property var controls: ({})
        property var screens: ({})

        // A known fault is at a step of a walk (`at`: "walk: step") or on a control wherever the
        // keyboard reaches it (`control`).
        function record(label, broken, control) {
            const where = walkTag + ": " + label
            labelsReached.push(where)
            if (!broken) {
                if (control)
                    controlsPassed.push(control)
                return
            }
            if (stopping.indexOf(broken.check) >= 0)
                stopped = true
            const known = knownFaults.find(fault => fault.check === broken.check && (!fault.person || fault.person === WalkProbe.person)
                                           && (fault.at === where || (fault.control === control && !fault.at
                                                                      && (!fault.in || fault.in.indexOf(walkTag) >= 0))))
            if (known) {
                faultsMet.push(known)
                console.log("known fault (" + known.issue + ") at " + where + ": " + broken.detail)
            } else {
                failures.push(where + " [" + broken.check + "] " + broken.detail)
            }
        }

        // Presses `key` and checks the rule once what it does has happened; a check that fails
        // is tried again for a while, as a busy machine may still be moving things.
        function press(key, step) {
            const backtab = key === Qt.Key_Backtab
            const isTab = key === Qt.Key_Tab || backtab
            const predicted = isTab ? prediction[key] : undefined
            const before = named(focused())
            if (step.before)
                step.before()
            AccessibleTree.takeEvents()
            keyClick(key, step.modifiers || Qt.NoModifier)
            keyCount++
            let broken = null
            if (step.until) {
                const deadline = Date.now() + (step.wait || 8000)
                while (!step.until() && Date.now() < deadline)
                    wait(50)
                if (!step.until())
                    broken = { check: "until", detail: "what " + describeKey(key) + " does did not happen; the keyboard is on " + named(focused()) }
            }
            const rule = { focus: step.focus, page: !!step.opens || (!!step.until && !!step.until.page), predicted: predicted,
                           allowSidebar: isTab && !!predicted && predicted === focused() }
            if (!broken) {
                broken = ruleBreak(rule)
                for (let tries = 0; broken && moving.indexOf(broken.check) >= 0 && tries < 15; ++tries) {
                    wait(100)
                    broken = ruleBreak(rule)
                }
            }
            const item = focused()
            const label = step.as || (isTab ? describeKey(key) + " onto " + named(item) : describeKey(key) + " on " + before)
            record(label, broken, named(item))
            let events = AccessibleTree.takeEvents()
            if (step.alerts && !stopped) {
                // A message is told once the focus has settled, a moment after the key: it is
                // waited for as a listener does.
                let said = alertBreak(step.alerts, events)
                for (const deadline = Date.now() + 2000; said && Date.now() < deadline;) {
                    wait(50)
                    events = events.concat(AccessibleTree.takeEvents())
                    said = alertBreak(step.alerts, events)
                }
                record(label + ": said", said)
            }
            if (step.valueSaid && !stopped)
                record(label + ": said", valueBreak(events))
            prediction = item ? { [Qt.Key_Tab]: item.nextItemInFocusChain(true), [Qt.Key_Backtab]: item.nextItemInFocusChain(false) } : {}
            if (item && !broken)
                controls[named(item) + "/" + AccessibleTree.name(item)] = true
            return item
        }

        function matches(step, item, seen) {
            if (!item || (typeof step.tab === "function" ? !step.tab(item) : item.objectName !== step.tab))
                return false
            return ++seen.count >= (step.nth || 1)
        }

        function tabTo(step) {
            const seen = { count: 0 }
            if (matches(step, focused(), seen))
                return
            for (let i = 0; i < 150 && !stopped; ++i) {
                if (matches(step, press(step.back ? Qt.Key_Backtab : Qt.Key_Tab, {}), seen))
                    return
            }
            if (!stopped)
                fail(walkTag + ": Tab never reached " + (step.as || step.tab))
        }

        // Tab from the focus there is (out of the sidebar first) until it comes round or leaves
        // for the sidebar; from there Backtab comes back to the last control.
        function tabRound() {
            const seen = []
            for (let i = 0; i < 150 && !stopped; ++i) {
                const item = press(Qt.Key_Tab, {})
                if (!item || seen.indexOf(item) >= 0)
                    return
                if (inSidebar(item)) {
                    if (seen.length === 0)
                        continue
                    press(Qt.Key_Backtab, {})
                    return
                }
                seen.push(item)
            }
            if (!stopped)
                fail(walkTag + ": the Tab round never came round")
        }

        // The destination shown with the keyboard on its row of the sidebar, where Tab starts.
        function showMain(destination) {
            if (!windowContent.active) {
                windowContent.active = true
                tryCompare(main, "setupState", SetupGate.Ready)
            }
            main.selectNavItem(destination)
            tryCompare(main, "selection", destination)
            tryCompare(main, "contentOpacity", 1)
            tryVerify(ready[destination], 20000, destination + " did not load")
            mouseClick(root, 400, 5)
            const row = findChild(main, "nav-" + destination)
            row.forceActiveFocus(Qt.TabFocusReason)
            prediction = { [Qt.Key_Tab]: row.nextItemInFocusChain(true), [Qt.Key_Backtab]: row.nextItemInFocusChain(false) }
            screens[destination] = true
        }

        function describeKey(key) {
            const names = { [Qt.Key_Space]: "Space", [Qt.Key_Return]: "Return", [Qt.Key_Escape]: "Escape",
                            [Qt.Key_Tab]: "Tab", [Qt.Key_Backtab]: "Backtab", [Qt.Key_End]: "End", [Qt.Key_Home]: "Home",
                            [Qt.Key_PageUp]: "PageUp", [Qt.Key_PageDown]: "PageDown", [Qt.Key_Up]: "Up", [Qt.Key_Down]: "Down" }
            return names[key] || ("key " + key)
        }

        function run(step) {
            if (step.show !== undefined) {
                showMain(step.show)
                return readPage(step.show)
            }
            if (step.reads !== undefined) {
                return readPage(step.reads)
            }
            if (step.tab !== undefined)
                return tabTo(step)
            if (step.round)
                return tabRound()
            if (step.type !== undefined) {
                for (let i = 0; i < step.type.length && !stopped; ++i) {
                    const c = step.type[i]
                    press(c === " " ? Qt.Key_Space : c, { as: "typing in " + named(focused()) })
                }
                return
            }
            if (step.moves !== undefined) {
                const flickable = flickableOf(step.moves)
                const before = flickable.contentY
                press(step.key, step)
                record(describeKey(step.key) + " in " + step.moves,
                       flickable.contentY === before ? { check: "scroll", detail: step.moves + " stayed at " + before } : null)
                return
            }
            if (step.stays !== undefined) {
                const flickable = flickableOf(step.stays)
                const before = flickable.contentY
                const label = describeKey(step.key) + " leaves " + step.stays + " alone"
                if (flickable.contentHeight <= flickable.height)
                    return record(label, { check: "scroll", detail: step.stays + " is too short to scroll: nothing to check" })
                press(step.key, step)
                record(label, flickable.contentY !== before ? { check: "scroll", detail: step.stays + " moved from " + before + " to " + flickable.contentY } : null)
                return
            }
            if (step.key !== undefined) {
                press(step.key, step)
                if (step.opens) {
                    screens[step.opens] = true
                    readPage(step.opens)
                }
                return
            }
            fail("a step of " + walkTag + " says nothing to do: " + JSON.stringify(step))
        }

        // ---- the test ------------------------------------------------------------------------

        function init() {
            WalkProbe.takeWarnings()
            AccessibleTree.takeEvents()
            failures = []
            faultsMet = []
            labelsReached = []
            controlsPassed = []
        }
        // A click ends what the last key left pending (a control kept for the keyboard), which
        // would otherwise reach into the next walk's window.
        function cleanup() {
            mouseClick(root, 400, 5)
            windowContent.active = false
        }

        function test_walk_data() {
            return walks.filter(walk => !walk.person || walk.person === WalkProbe.person).map(walk => ({ tag: walk.tag, walk: walk }))
        }
        function test_walk(data) {
            walkTag = data.tag
            stopped = false
            for (let i = 0; i < data.walk.steps.length && !stopped; ++i)
                run(data.walk.steps[i])
            const warnings = WalkProbe.takeWarnings()
            for (const warning of warnings)
                record("QML warning", { check: "warning", detail: warning })
            if (warnings.length === 0)
                record("QML warning", null)
            // A fault known for a step reached that did not show is mended: its row goes.
            const mended = knownFaults.filter(fault => faultsMet.indexOf(fault) < 0 && !fault.sometimes
                                              && (!fault.person || fault.person === WalkProbe.person)
                                              && (fault.at ? labelsReached.indexOf(fault.at) >= 0
                                                           : controlsPassed.indexOf(fault.control) >= 0
                                                             && (!fault.in || fault.in.indexOf(data.tag) >= 0)))
            for (const fault of mended)
                failures.push("no longer fails, remove it from knownFaults: " + (fault.at || fault.control) + " [" + fault.check + "]")
            if (failures.length > 0)
                fail(failures.join("\n"))
        }

        function cleanupTestCase() {
            console.log("the walk of the " + WalkProbe.person + ": " + Object.keys(screens).length
                        + " screens and pages, " + Object.keys(controls).length + " controls, " + keyCount + " key presses")
        }
    }
}
