import QtQuick
import Quelmo.Blocklist

// The blocklist screen as the window's content area shows it, over the test's view model.
Item {
    width: 600
    height: 560

    MacBlocklistView {
        objectName: "screen"
        anchors.fill: parent
        viewModel: blocklistViewModel
    }
}
