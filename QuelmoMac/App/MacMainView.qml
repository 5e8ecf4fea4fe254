import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts
import Quelmo.App
import Quelmo.Blocklist
import Quelmo.Dashboard
import Quelmo.Onboarding
import Quelmo.Partners
import Quelmo.Settings
import Quelmo.Shell

// The main window's content: the setup gate picks the stage (explainer, sign-in, extension
// installation, protection setup) and, once ready, the sidebar with the chosen screen.
//
// Keyboard: the screen shown gets the focus (a new stage, a click into it); Tab walks the
// sidebar's rows and then the screen's controls. Each screen attaches its keys to its root:
//     ScreenKeys.primaryAction: mainButton   // Return / Enter
//     ScreenKeys.backAction: backButton      // Escape, Alt+Left (or ScreenKeys.onEscapePressed: …)
// and builds its clickable things from Quelmo.Design's buttons or QuelmoPressable, which take
// the focus, draw the accent focus ring and press on Space and Return (see ScreenKeys.h).
// A page pushed on a destination goes back on Escape and Alt+Left through its MacBackButton,
// wherever in the window the focus is; an open sheet takes Escape first.
FocusScope {
    id: root

    ScreenKeys.backSearch: stage

    // The services (the application passes its one instance of each).
    property var authService: null
    property var proxyManager: null
    property var contentFilterManager: null
    property var activator: null
    property var preferences: null
    property string wordmark: ""
    // Owned by this view so their data outlives tab switches.
    property var viewModel: null
    property var dashboardViewModel: null
    // Makes the protection setup step's view model each time the step is shown.
    property Component dnsSetupViewModel: null
    // Web pages open as the sign-in page does, through the browser launcher; one that no browser
    // could open is shown over the window with its address to open by hand.
    property BrowserLauncher browserLauncher: BrowserLauncher {}
    property var openUrl: function(url) { root.browserLauncher.open(url) }

    property string selection: "Home"
    // The switch under way was asked by a control of the screen shown.
    property bool switchedFromScreen: false
    property string hoveredNavItem: ""
    // Where the keyboard was in the screen shown while setup was complete ({selection, place}),
    // and that place while a setup step shows instead (protection switched off): once the step is
    // done, the same screen comes back with the keyboard where it was, not on its first control.
    property var readyPlace: ({})
    property var placeAfterSetup: ({})
    property real contentOpacity: 1.0
    readonly property alias setupState: gate.state
    readonly property int blocklistCount: viewModel ? viewModel.rules.length + viewModel.blockedServices.length : 0

    // The protection setup step ran through.
    signal setupComplete()

    function selectNavItem(item) {
        if (item === root.selection)
            return
        fadeIn.stop()
        fadeOut.restart()
        pendingSwitch.item = item
        pendingSwitch.restart()
    }

    function loadBlocklistData() {
        if (!root.viewModel)
            return
        root.viewModel.loadRules()
        root.viewModel.loadServices()
        root.viewModel.loadLockdownState()
        root.viewModel.loadDevices()
    }

    // Opens an alert of a feed (an item map, see Quelmo.Alerts) on the Home destination's stack,
    // in place of its content; the alert screen's back button returns. False until ready. When
    // the window has only just become ready, the last setup screen may still be in place: the
    // alert waits for Home.
    property var pendingAlert: null
    function openAlert(item) {
        if (!item || gate.state !== SetupGate.Ready)
            return false
        showHomeAtOnce()
        root.pendingAlert = item
        deliverPendingAlert()
        return true
    }
    // Pushes the alert waiting to open once Home is the screen in place.
    function deliverPendingAlert() {
        const home = content.item
        if (!root.pendingAlert || !home || home.objectName !== "screen-Home")
            return
        const alert = root.pendingAlert
        root.pendingAlert = null
        // Back from the alert is the page it was opened from, with the keyboard where it was there.
        home.get(0).pushPage(alertScreen, { item: alert })
    }

    // The next account starts on Home, whatever destination the last one left.
    Connections {
        target: root.authService
        function onIsAuthenticatedChanged() {
            if (root.authService.isAuthenticated)
                return
            root.pendingAlert = null // before Home loads, which would open it
            showHomeAtOnce()
        }
    }

    // Home, without the fade of a tab switch; a switch still under way is dropped.
    function showHomeAtOnce() {
        pendingSwitch.stop()
        fadeOut.stop()
        fadeIn.stop()
        root.contentOpacity = 1
        root.selection = "Home"
    }

    property bool shown: false
    Component.onCompleted: {
        shown = true
        if (gate.state === SetupGate.Ready) {
            loadBlocklistData()
            Qt.callLater(openAlert, AlertRules.startupItem())
        }
    }

    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            if (gate.state !== SetupGate.Ready)
                return
            const place = content.item && content.activeFocus ? KeyboardFocus.focusPlace(content.item) : ({})
            root.readyPlace = place.name ? { selection: root.selection, place: place } : ({})
        }
    }

    SetupGate {
        id: gate
        hasSeenIntro: !!root.preferences && root.preferences.hasSeenIntro
        isAuthenticated: !!root.authService && root.authService.isAuthenticated
        extensionsActivated: !!root.activator && root.activator.isActivated
        proxyEnabled: !!root.proxyManager && root.proxyManager.isEnabled
        contentFilterEnabled: !!root.contentFilterManager && root.contentFilterManager.isEnabled
        // Onboarding is complete exactly while this machine holds its resolver client id.
        hasClientId: !!root.authService && root.authService.onboardingComplete
        onStateChanged: {
            if (state !== SetupGate.Ready && root.readyPlace.place)
                root.placeAfterSetup = root.readyPlace
            stageFade.restart()
            content.forceActiveFocus()
            if (root.shown && state === SetupGate.Ready) {
                root.loadBlocklistData()
                root.openAlert(AlertRules.startupItem())
            }
        }
    }

    NumberAnimation {
        id: fadeOut
        target: root; property: "contentOpacity"; to: 0; duration: 100; easing.type: Easing.OutQuad
    }
    NumberAnimation {
        id: fadeIn
        target: root; property: "contentOpacity"; to: 1; duration: 150; easing.type: Easing.InQuad
    }
    Timer {
        id: pendingSwitch
        property string item
        interval: 100
        onTriggered: {
            root.selection = item
            fadeIn.restart()
        }
    }
    NumberAnimation {
        id: stageFade
        target: stage; property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Sidebar {
            id: sidebar
            objectName: "sidebar"
            visible: gate.state === SetupGate.Ready
            Layout.preferredWidth: 200
            Layout.fillHeight: true
            selection: root.selection
            hoveredNavItem: root.hoveredNavItem
            blocklistCount: root.blocklistCount
            protectionStatus: root.proxyManager ? root.proxyManager.protectionStatus : "off"
            notRunningReason: root.proxyManager ? root.proxyManager.notRunningReason : ""
            onSelected: item => root.selectNavItem(item)
            onHovered: item => root.hoveredNavItem = item
        }
        Hairline {
            objectName: "sidebarDivider"
            visible: sidebar.visible
            vertical: true
        }

        Item {
            id: stage
            objectName: "stage"
            Layout.fillWidth: true
            Layout.fillHeight: true

            // A click anywhere in the screen brings the keyboard back to it.
            TapHandler {
                onPressedChanged: if (pressed && !content.activeFocus) content.forceActiveFocus()
            }

            Loader {
                id: content
                objectName: "content"
                anchors.fill: parent
                focus: true
                // The new screen is the focus inside the stage: it has the keyboard whenever the
                // stage has, with the ring on its main control when a key brought it.
                onLoaded: {
                    // A destination that the screen's own control (a Home card) switched to by a
                    // key takes the keyboard: the next Tab goes on from it, not from the sidebar.
                    // So does a screen that follows another in the stage (the end of setup): its
                    // first control, whose name is said.
                    const ready = gate.state === SetupGate.Ready
                    const back = ready ? root.placeAfterSetup : ({})
                    if (ready)
                        root.placeAfterSetup = ({})
                    if (content.activeFocus && back.selection === root.selection)
                        KeyboardFocus.returnTo(item, back.place)
                    else if (content.activeFocus)
                        KeyboardFocus.enterPage(item)
                    else
                        item.focus = true
                    root.switchedFromScreen = false
                    root.deliverPendingAlert()
                }
                opacity: gate.state === SetupGate.Ready ? root.contentOpacity : 1
                sourceComponent: {
                    switch (gate.state) {
                    case SetupGate.Intro: return explainer
                    case SetupGate.SignIn: return signIn
                    case SetupGate.InstallExtension: return installExtension
                    case SetupGate.SetupDNS: return setupDNS
                    default: break
                    }
                    switch (root.selection) {
                    case "Blocklist": return blocklist
                    case "Partners": return partners
                    case "Filters": return filters
                    case "Settings": return settings
                    default: return home
                    }
                }
            }
        }
    }

    QuelmoSheet {
        id: unopenedLink
        readonly property string address: root.browserLauncher ? root.browserLauncher.unopenedAddress : ""
        title: "Open in a browser"
        width: 420
        padding: 24
        onAddressChanged: {
            if (address !== "")
                open()
            else
                close()
        }
        onClosed: if (root.browserLauncher) root.browserLauncher.dismiss()

        contentItem: ColumnLayout {
            objectName: "unopenedLinkSheet"
            spacing: 16
            ManualAddressView {
                Layout.fillWidth: true
                address: unopenedLink.address
            }
            QuelmoPrimaryButton {
                objectName: "unopenedLinkDone"
                Layout.fillWidth: true
                focus: true
                text: "Done"
                onClicked: unopenedLink.close()
            }
        }
    }

    Component {
        id: explainer
        MacExplainerView {
            objectName: "screen-intro"
            onContinueRequested: root.preferences.hasSeenIntro = true
        }
    }
    Component {
        id: signIn
        MacSignInView {
            objectName: "screen-signIn"
            authService: root.authService
            wordmark: root.wordmark
            showBackButton: true
            onBack: root.preferences.hasSeenIntro = false
        }
    }
    Component {
        id: installExtension
        MacExtensionInstallContent {
            objectName: "screen-installExtension"
            activator: root.activator
        }
    }
    Component {
        id: setupDNS
        MacDNSSetupContent {
            objectName: "screen-setupDNS"
            viewModelComponent: root.dnsSetupViewModel
            onComplete: root.setupComplete()
        }
    }
    Component {
        id: home
        StackView {
            objectName: "screen-Home"
            initialItem: dashboard
        }
    }
    Component {
        id: dashboard
        MacDashboardView {
            objectName: "dashboard"
            viewModel: root.dashboardViewModel
            proxyManager: root.proxyManager
            contentFilterManager: root.contentFilterManager
            onSwitchTab: item => {
                root.switchedFromScreen = content.activeFocus
                root.selectNavItem(item)
            }
            onAlertChosen: item => root.openAlert(item)
        }
    }
    Component {
        id: alertScreen
        // Back from an alert is back on the page of Home it was opened from.
        MacAlertScreen {
            objectName: "screen-alert"
            itemSource: root.dashboardViewModel
            onBack: StackView.view.get(0).back()
        }
    }
    Component {
        id: blocklist
        MacBlocklistView { objectName: "screen-Blocklist"; viewModel: root.viewModel }
    }
    Component {
        id: partners
        MacPartnersView { objectName: "screen-Partners"; alertItemSource: root.dashboardViewModel }
    }
    Component {
        id: filters
        MacFilterSettingsView { objectName: "screen-Filters" }
    }
    Component {
        id: settings
        MacSettingsView {
            objectName: "screen-Settings"
            preferences: root.preferences
            proxyManager: root.proxyManager
            openUrl: root.openUrl
        }
    }
}
