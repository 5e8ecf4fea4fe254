import QtQuick
import Quelmo.Alerts

// The screen of an opened alert: the detail screen for the user's own alert (its user id is the
// signed-in user's), the conversation screen for anyone else's. The screens that list alerts push this with
// the item and pop it on back().
Loader {
    id: root

    // The opened feed item (see AlertItems.h).
    property var item: ({})
    // Who builds the items of the feeds (the home dashboard's view model: `feedItemFor(item)`,
    // `feedsChanged`, its loading flags and `refresh()`): the alert shows its build of the opened item, so it reads the same
    // whichever way it was opened, and follows it as the people's records arrive. None: the
    // item as opened.
    property var itemSource: null
    // Makes the notes model of the screen (tests hand in another); none: the real one.
    property Component viewModelComponent: null

    // The item the screen shows.
    property var shownItem: item

    signal back()

    readonly property bool isOwn: !!item && AlertRules.isOwnAlert(item)

    function follow() {
        const built = root.itemSource && root.item ? root.itemSource.feedItemFor(root.item) : undefined
        root.shownItem = built ? built : root.item
    }
    onItemChanged: follow()
    onItemSourceChanged: follow()
    Component.onCompleted: {
        follow()
        // Opened while the source's load still runs (the alert handed over at start covers Home,
        // whose load stops when it goes): a load that nothing stops brings the records.
        if (root.itemSource && (root.itemSource.isLoadingCore || root.itemSource.isLoadingPartners))
            root.itemSource.refresh()
    }
    Connections {
        target: root.itemSource
        ignoreUnknownSignals: true
        function onFeedsChanged() { root.follow() }
    }

    sourceComponent: isOwn ? detail : conversation

    Component {
        id: detail
        MacAlertDetailView {
            objectName: "alertDetail"
            item: root.shownItem
            viewModelComponent: root.viewModelComponent
            onBack: root.back()
        }
    }
    Component {
        id: conversation
        MacAlertConversationView {
            objectName: "alertConversation"
            item: root.shownItem
            viewModelComponent: root.viewModelComponent
            onBack: root.back()
        }
    }
}
