import QtQuick
import Quelmo.Alerts
import Quelmo.Design
import Quelmo.PartnerDetail
import Quelmo.Partners

// The Partners destination: one page at a time (the list, a partnership's dashboard, a partner's
// blocklist, filters or history, or an alert), chosen by `route`; every move is an assignment of
// it. A page that is left is dropped with its state; shown again it is built and loads anew. The
// list page runs the appearance load each time it is shown.
Item {
    id: root

    // Made by the screen unless one is handed in.
    property var viewModel: null
    // Who builds the opened alerts' items (MacAlertScreen.itemSource), so an alert opened here
    // reads as it does from Home; none: as the partner's pages built it.
    property var alertItemSource: null
    // {page: "list"}, {page: "dashboard", partnership}, {page: "partnerBlocklist" or
    // "partnerFilters", userId, partnership}, {page: "partnerHistory", partnership},
    // {page: "alertDetail" or "alertConversation", item, partnership, from: the page it was
    // opened from}.
    property var route: ({ page: "list" })
    property bool showingAcceptSheet: false
    property bool didCopy: false
    // The sheet's content while it is presented.
    readonly property var acceptInviteView: sheetContent.item

    readonly property var pages: ({
        list: listPage,
        dashboard: dashboardPage,
        partnerBlocklist: blocklistPage,
        partnerFilters: filtersPage,
        partnerHistory: historyPage,
        alertDetail: alertPage,
        alertConversation: alertPage,
    })

    Component { id: ownViewModel; PartnersViewModel {} }
    Component.onCompleted: {
        if (!root.viewModel)
            root.viewModel = ownViewModel.createObject(root)
    }

    // A page opened from inside the one shown takes the keyboard, so the next Tab stays on this
    // screen instead of starting again at the sidebar; going back, from the page or from the
    // sidebar, the control that opened the page has it again (found on the page built anew once
    // its load shows it).
    PageTrail { id: trail }
    function show(next, goingBack) {
        if (!goingBack && page.item)
            trail.leave(root.route.page, page.item)
        root.route = next
        if (!page.item)
            return
        if (goingBack)
            trail.back(next.page, page.item)
        else
            trail.enter(page.item)
    }
    function openDashboard(partnershipId) {
        root.show({ page: "dashboard", partnership: root.viewModel.partnershipEntry(partnershipId) })
    }
    // From a partnership's dashboard or history: the alert's own screen, back to the page it was
    // opened from.
    function openAlert(item, partnership) {
        root.show({ page: root.viewModel.alertPage(item), item: item, partnership: partnership, from: root.route.page })
    }
    // Back from a partner's blocklist or filters: the dashboard it was opened from, while listed.
    function returnFromPartnerPage() {
        root.show(root.viewModel.pageAfterPartnerPage(root.route.partnership.partnershipId), true)
    }
    function back() {
        const page = root.route.page
        if (page === "dashboard")
            root.show({ page: "list" }, true)
        else if (page === "partnerBlocklist" || page === "partnerFilters")
            root.returnFromPartnerPage()
        else if (root.route.from === "partnerHistory")
            root.show({ page: "partnerHistory", partnership: root.route.partnership }, true)
        else
            root.show({ page: "dashboard", partnership: root.route.partnership }, true)
    }

    Component { id: copyReset; Timer { interval: 1500; running: true; onTriggered: { root.didCopy = false; destroy() } } }
    function copyCode(code) {
        root.viewModel.copyToClipboard(code)
        root.didCopy = true
        // Each copy clears the mark 1.5 s later; a later copy does not put an earlier reset off.
        copyReset.createObject(root)
    }

    Loader {
        id: page
        objectName: "partnersPage"
        anchors.fill: parent
        sourceComponent: root.viewModel ? root.pages[root.route.page] : null
    }

    Component {
        id: listPage
        MacPartnersListPage {
            objectName: "partnersList"
            viewModel: root.viewModel
            didCopy: root.didCopy
            onPartnerChosen: id => root.openDashboard(id)
            onAcceptInviteRequested: root.showingAcceptSheet = true
            onCopyRequested: code => root.copyCode(code)
            Component.onCompleted: root.viewModel.appear()
            Component.onDestruction: root.viewModel.leave()
        }
    }

    Component {
        id: dashboardPage
        MacPartnerDashboardView {
            objectName: "page-dashboard"
            partnership: root.route.partnership
            onBack: root.back()
            onOpenBlocklist: userId => root.show({ page: "partnerBlocklist", userId: userId, partnership: root.route.partnership })
            onOpenFilters: userId => root.show({ page: "partnerFilters", userId: userId, partnership: root.route.partnership })
            onOpenHistory: root.show({ page: "partnerHistory", partnership: root.route.partnership })
            onAlertTapped: item => root.openAlert(item, root.route.partnership)
        }
    }
    Component {
        id: blocklistPage
        MacPartnerBlocklistView {
            objectName: "page-partnerBlocklist"
            protectedUserId: root.route.userId
            partnerName: root.route.partnership ? root.route.partnership.name || "" : ""
            onBack: root.back()
        }
    }
    Component {
        id: filtersPage
        MacPartnerFilterSettingsView {
            objectName: "page-partnerFilters"
            protectedUserId: root.route.userId
            partnerName: root.route.partnership ? root.route.partnership.name || "" : ""
            onBack: root.back()
        }
    }
    Component {
        id: historyPage
        MacPartnerHistoryView {
            objectName: "page-partnerHistory"
            partnership: root.route.partnership
            onBack: root.back()
            onAlertTapped: item => root.openAlert(item, root.route.partnership)
        }
    }
    Component {
        id: alertPage
        MacAlertScreen {
            objectName: "page-" + root.route.page
            item: root.route.item
            itemSource: root.alertItemSource
            onBack: root.back()
        }
    }

    // Modal over the whole window; Escape closes it and the focus goes back to what opened it.
    QuelmoSheet {
        id: sheet
        objectName: "acceptInviteSheet"
        title: "Accept invite"
        width: 400
        height: sheetContent.implicitHeight
        visible: root.showingAcceptSheet
        // An add's message belongs to the presentation that showed it.
        onAboutToShow: root.viewModel.clearInviteError()
        onClosed: {
            root.showingAcceptSheet = false
            root.viewModel.clearInviteError()
        }
        // Built anew at every presentation: an empty code, not submitting.
        contentItem: Loader {
            id: sheetContent
            active: sheet.visible
            focus: true
            sourceComponent: MacAcceptInviteView {
                objectName: "acceptInviteView"
                radius: 10
                viewModel: root.viewModel
                onCloseRequested: root.showingAcceptSheet = false
            }
        }
    }
}
