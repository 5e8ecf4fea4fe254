import QtQuick
import QtQuick.Window
import Quelmo.Design
import Quelmo.App
import Quelmo.Blocklist
import Quelmo.Dashboard
import Quelmo.Shell

// The main window "Quelmo": 800 by 560, not resizable. The loading view until the session check
// ends (it starts the launch task), then the setup gate.
ThemedWindow {
    id: window

    required property var app
    required property var authService
    required property var proxyManager
    required property var contentFilterManager
    required property var activator
    required property var preferences
    required property string wordmark

    title: "Quelmo"
    width: 800
    height: 560
    minimumWidth: 800
    maximumWidth: 800
    minimumHeight: 560
    maximumHeight: 560

    // The desktop's quit key (Ctrl+Q here) quits from the window as from the popover.
    Shortcut {
        sequence: DesktopKeys.quit
        onActivated: window.app.quit()
    }

    Loader {
        anchors.fill: parent
        focus: true
        sourceComponent: window.authService.isLoading ? loadingView : mainView
    }

    Component {
        id: loadingView
        LoadingView {
            Component.onCompleted: window.app.startLaunchTask()
        }
    }

    Component {
        id: mainView
        MacMainView {
            authService: window.authService
            proxyManager: window.proxyManager
            contentFilterManager: window.contentFilterManager
            activator: window.activator
            preferences: window.preferences
            wordmark: window.wordmark
            viewModel: MacBlocklistViewModel {}
            dashboardViewModel: MacDashboardViewModel {}
            dnsSetupViewModel: Component { MacDNSSetupViewModel {} }
            onSetupComplete: window.app.requestNotificationPermission()
        }
    }
}
