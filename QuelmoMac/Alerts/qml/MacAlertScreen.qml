import QtQuick
import Quelmo.Alerts

// The screen of an opened alert: the detail screen for the user's own alert (its user id is the
// signed-in user's), the conversation screen for anyone else's. The screens that list alerts push this with
// the item and pop it on back().
Loader {
    id: root

    // The opened feed item (see AlertItems.h).
    property var item: ({})
    // Makes the notes model of the screen (tests hand in another); none: the real one.
    property Component viewModelComponent: null

    signal back()

    readonly property bool isOwn: !!item && AlertRules.isOwnAlert(item)

    sourceComponent: isOwn ? detail : conversation

    Component {
        id: detail
        MacAlertDetailView {
            objectName: "alertDetail"
            item: root.item
            viewModelComponent: root.viewModelComponent
            onBack: root.back()
        }
    }
    Component {
        id: conversation
        MacAlertConversationView {
            objectName: "alertConversation"
            item: root.item
            viewModelComponent: root.viewModelComponent
            onBack: root.back()
        }
    }
}
