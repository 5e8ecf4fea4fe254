import QtQuick
import QtQuick.Controls.Basic
import Quelmo.Dashboard

// The home screen as the main window shows it beside the sidebar, over a view model the test
// hands in and protection switched as the test says.
Item {
    id: root
    width: 600
    height: 560

    property var viewModel: null
    property bool protectedNow: false
    readonly property var home: stack.depth > 0 ? stack.get(0) : null
    readonly property var currentPage: stack.currentItem

    QtObject {
        id: proxy
        property bool isEnabled: root.protectedNow
        property string protectionStatus: root.protectedNow ? "protected" : "off"
        function toggle() {}
    }
    QtObject {
        id: filter
        property bool isEnabled: root.protectedNow
    }

    Component {
        id: dashboard
        MacDashboardView {
            viewModel: root.viewModel
            proxyManager: proxy
            contentFilterManager: filter
        }
    }
    StackView {
        id: stack
        anchors.fill: parent
        initialItem: dashboard
    }
}
