import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Partners
import "../qml"

// The partners screen in the states worth looking at, one at a time: show(state).
Item {
    id: root
    width: 600
    height: 560

    property string state: ""

    function ago(seconds) { return new Date(Date.now() - seconds * 1000) }
    function partner(id, name, extra) {
        return Object.assign({ partnershipId: id, protectedId: "P-" + id, name: name, status: "active", role: "partner",
                               initials: (name.indexOf(" ") > 0 ? name.split(" ").map(p => p[0]).join("") : name).slice(0, 2).toUpperCase(),
                               avatarId: "", isActive: true, hasSummary: false }, extra || {})
    }

    function fill(viewModel) {
        viewModel.monitored.clear()
        viewModel.monitorsYou.clear()
        viewModel.monitored.append(partner("a", "Ann Lee", { avatarId: "fox", hasSummary: true, isProtected: true, isActive: true,
                                                          protectionSince: ago(2 * 86400 + 5 * 3600), activeRuleCount: 12,
                                                          activeServiceCount: 3, notificationsEnabled: true }))
        viewModel.monitored.append(partner("b", "Ben Ortiz", { hasSummary: true, isProtected: false, isActive: false,
                                                            activeRuleCount: 1, activeServiceCount: 0, notificationsEnabled: false }))
        viewModel.monitored.append(partner("c", "cara@example.com", { isActive: true }))
        viewModel.monitorsYou.append(partner("d", "Dana Wu", { role: "protected", avatarId: "owl" }))
        viewModel.monitorsYou.append(partner("e", "Eli", { role: "protected" }))
        viewModel.accountabilityCode = "K7QX2M"
        viewModel.sharing.sharingLoaded = true
    }

    function show(name) {
        root.state = name
        loader.active = false
        if (name === "cards")
            return
        const vm = fakeViewModel
        vm.monitored.clear()
        vm.monitorsYou.clear()
        vm.isLoading = false
        vm.errorMessage = ""
        vm.inviteError = ""
        vm.accountabilityCode = ""
        vm.sharing.sharingLoaded = false
        vm.sharing.canEdit = true
        vm.sharing.errorMessage = ""
        vm.sharing.shareBlocklistChanges = true
        if (name === "list" || name === "list-errors" || name.startsWith("sheet") || name.startsWith("focus"))
            fill(vm)
        if (name === "list-errors") {
            vm.errorMessage = "Your partners couldn't be loaded: The network connection was lost."
            vm.sharing.canEdit = false
            vm.sharing.errorMessage = "Your sharing choices couldn't be loaded: The network connection was lost."
        }
        if (name === "empty") {
            vm.accountabilityCode = "K7QX2M"
            vm.sharing.sharingLoaded = true
            vm.sharing.shareBlocklistChanges = false
        }
        if (name === "loading") {
            fill(vm)
            vm.isLoading = true
        }
        loader.active = true
        if (name === "sheet") {
            loader.item.showingAcceptSheet = true
            vm.inviteError = "Invalid code."
        }
        if (name === "sheet-submitting")
            loader.item.showingAcceptSheet = true
        // The keyboard's focus ring on a partner's row and on the button that opens the sheet.
        if (name === "focus-row")
            find(loader.item, "monitoredRow").forceActiveFocus(Qt.TabFocusReason)
        if (name === "focus-accept")
            find(loader.item, "acceptInviteButton").forceActiveFocus(Qt.TabFocusReason)
    }
    function find(item, name) {
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            if (c.objectName === name)
                return c
            const found = find(c, name)
            if (found)
                return found
        }
        return null
    }
    // Shows the end of the list.
    function scrollToEnd() {
        const scroller = find(loader.item, "listScroller")
        scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
    }
    // After show("sheet"): types into the sheet's field.
    function typeCode(code) {
        loader.item.acceptInviteView.inviteCode = code
    }
    // After show("sheet-submitting"): a full code sent, its answer still awaited.
    function submitCode(code) {
        typeCode(code)
        loader.item.acceptInviteView.accept()
    }

    FakePartnersViewModel { id: fakeViewModel }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    Loader {
        id: loader
        objectName: "screenLoader"
        anchors.fill: parent
        active: false
        sourceComponent: MacPartnersView { viewModel: fakeViewModel }
    }

    ColumnLayout {
        objectName: "cards"
        visible: root.state === "cards"
        x: 24
        y: 24
        width: 400
        spacing: 0
        MacPartnerCard {
            Layout.fillWidth: true
            display: ({ name: "Ann Lee", initials: "AL", avatarId: "fox", status: "active" })
            summary: ({ isProtected: true, protectionSince: root.ago(3 * 3600 + 120), activeRuleCount: 12,
                        activeServiceCount: 3, notificationsEnabled: true })
        }
        MacPartnerCard {
            Layout.fillWidth: true
            display: ({ name: "Ben Ortiz", initials: "BO", status: "active" })
            summary: ({ isProtected: false, activeRuleCount: 1, activeServiceCount: 0, notificationsEnabled: false })
        }
        MacPartnerCard {
            Layout.fillWidth: true
            display: ({ name: "Partner", initials: "PA", status: "pending" })
        }
    }
}
