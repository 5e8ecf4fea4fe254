import QtQuick
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Partners

// "Notification Sharing": what partners are told of the user's own protection and blocklist
// changes. The switches take changes only once the stored values are known; why they are
// disabled, or why a save failed, shows below them.
ColumnLayout {
    id: root

    // The view model's SharingPreferences.
    property var sharing: null

    spacing: 0

    SectionLabel {
        Layout.topMargin: 24
        text: "Notification Sharing"
    }
    QuelmoText {
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 8
        text: "Choose what your partners are notified about."
        font: Theme.body14
        color: Theme.textSecondary
        wrapMode: Text.WordWrap
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    Divider {}
    QuelmoToggleRow {
        objectName: "shareProtectionRow"
        enabled: !!root.sharing && root.sharing.canEdit
        opacity: enabled ? 1 : 0.5
        title: "Protection Status"
        description: "Share when you enable or disable protection."
        isOn: !!root.sharing && root.sharing.shareProtectionAlerts
        // The row never writes `isOn`: it keeps following the stored value, which a failed save
        // returns to.
        onToggled: on => root.sharing.shareProtectionAlerts = on
    }
    Divider {}
    QuelmoToggleRow {
        objectName: "shareBlocklistRow"
        enabled: !!root.sharing && root.sharing.canEdit
        opacity: enabled ? 1 : 0.5
        title: "Blocklist Changes"
        description: "Share when you change your blocked sites or services."
        isOn: !!root.sharing && root.sharing.shareBlocklistChanges
        onToggled: on => root.sharing.shareBlocklistChanges = on
    }
    Divider {}
    QuelmoMessage {
        objectName: "sharingError"
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: root.sharing ? root.sharing.errorMessage : ""
        font: Theme.body14
        color: Theme.dangerText
        wrapMode: Text.WordWrap
    }
}
