import QtQuick
import QtQuick.Controls.Basic
import Quelmo.Alerts
import Quelmo.Dashboard
import Quelmo.Partners

// The screens that show what other people wrote, as the window builds them over the process's
// own services: the Home destination's stack (its alerts pushed on it) or the partners screen.
Item {
    id: root
    width: 800
    height: 700

    property string destination: "Home"
    readonly property var home: stack.depth > 0 ? stack.get(0) : null
    readonly property var page: stack.currentItem
    readonly property var partners: partnersLoader.item

    QtObject {
        id: proxy
        property bool isEnabled: true
        function toggle() {}
    }
    QtObject {
        id: filter
        property bool isEnabled: true
    }

    function back() { stack.pop(StackView.Immediate) }
    // A watched partner's pages, as the partner card and the dashboard's buttons open them.
    function openPartnerDashboard(userId) { home.openPartnerDashboard(home.viewModel.monitoredEntry(userId)) }
    function openPartnerHistory(userId) { home.openPartnerHistory(home.viewModel.monitoredEntry(userId)) }
    function openPartnerBlocklist(userId) { home.openPartnerBlocklist(userId) }

    Component {
        id: dashboard
        MacDashboardView {
            viewModel: MacDashboardViewModel {}
            proxyManager: proxy
            contentFilterManager: filter
            onAlertChosen: item => stack.push(alertScreen, { item: item }, StackView.Immediate)
        }
    }
    Component {
        id: alertScreen
        MacAlertScreen { onBack: root.back() }
    }
    StackView {
        id: stack
        anchors.fill: parent
        visible: root.destination === "Home"
        initialItem: dashboard
    }
    Loader {
        id: partnersLoader
        anchors.fill: parent
        active: root.destination === "Partners"
        sourceComponent: MacPartnersView {}
    }
}
