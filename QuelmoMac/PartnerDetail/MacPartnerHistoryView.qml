import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Alerts
import Quelmo.PartnerDetail

// The whole activity of a watched person (the 50 newest alerts) that the person shares, as
// alert rows; a row opens its alert through `alertTapped`.
Rectangle {
    id: root

    // The partnership as the routes carry it.
    property var partnership: ({})
    // Made by the screen unless handed in (tests, pictures).
    property PartnerDetailViewModel viewModel: null
    property PartnerScreenState state: null
    property bool loadsOnShow: true

    signal back()
    signal alertTapped(var item)

    color: Theme.background

    Component { id: ownViewModel; PartnerDetailViewModel {} }
    Component { id: ownState; PartnerScreenState {} }
    Component.onCompleted: {
        if (!root.viewModel)
            root.viewModel = ownViewModel.createObject(root, { protectedUserId: root.partnership.protectedId || "" })
        if (!root.state)
            root.state = ownState.createObject(root, { partnership: root.partnership, viewModel: root.viewModel })
        if (root.loadsOnShow)
            root.state.appearAsHistory()
    }

    readonly property bool isLoading: !!viewModel && viewModel.isLoading
    readonly property var items: state ? state.feedItems : []

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 0.5
        color: Theme.border
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PartnerScreenHeader {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            title: "History"
            subtitle: "Activity for " + (root.partnership.name || "Partner")
            isLoading: root.isLoading
            onBack: root.back()
            onRefresh: root.viewModel.reload()
        }
        LoadErrorNote { message: root.viewModel ? root.viewModel.errorMessage : "" }

        // The list starts at the top of the scroller, so the first row's focus ring reaches above
        // it: the scroller starts that much higher, in the blank space over it, and its content
        // that much lower, so the page looks the same and the ring is not cut off.
        Item {
            id: scrollFrame
            // A focus ring's reach outside its item (FocusRing: offset 3, line 2).
            readonly property real ringRoom: 5
            Layout.fillWidth: true
            Layout.fillHeight: true

            Flickable {
                id: scroller
                objectName: "historyScroller"
                anchors.fill: parent
                anchors.topMargin: -scrollFrame.ringRoom
                clip: true
                contentHeight: content.implicitHeight + scrollFrame.ringRoom
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded; topPadding: 2 + scrollFrame.ringRoom }
                ScrollToFocus { flickable: scroller }

                ColumnLayout {
                    id: content
                    x: 24
                    y: scrollFrame.ringRoom
                    width: scroller.width - 48
                    spacing: 0

                    QuelmoSpinner {
                        objectName: "historySpinner"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 40
                        Layout.bottomMargin: 40
                        visible: root.isLoading
                        running: visible
                        color: Theme.accent
                    }

                    SharingUnavailableNote {
                        Layout.fillWidth: true
                        Layout.topMargin: 12
                        visible: !root.isLoading && !!root.state && root.state.sharingReadFailed
                        name: root.partnership.name || "Partner"
                    }

                    ColumnLayout {
                        objectName: "historyList"
                        Layout.fillWidth: true
                        visible: !root.isLoading && root.items.length > 0
                        spacing: 0
                        Divider {}
                        Repeater {
                            model: KeyedListModel { items: root.items }
                            delegate: ColumnLayout {
                                id: row
                                required property var entry
                                Layout.fillWidth: true
                                spacing: 0
                                QuelmoPressable {
                                    objectName: "historyRow"
                                    Layout.fillWidth: true
                                    implicitHeight: alertRow.implicitHeight
                                    cornerRadius: 6
                                    Accessible.name: alertRow.spokenText
                                    onClicked: root.alertTapped(row.entry)
                                    background: HoverHighlight {
                                        cornerRadius: 6
                                        hoverColor: Theme.alpha(Theme.textPrimary, 0.04)
                                    }
                                    contentItem: AlertRow {
                                        id: alertRow
                                        item: row.entry
                                        allDeviceInfos: root.viewModel ? root.viewModel.deviceInfos : []
                                    }
                                }
                                Divider {}
                            }
                        }
                    }

                    Column {
                        objectName: "emptyState"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 40
                        visible: !root.isLoading && root.items.length === 0
                        spacing: 8
                        QuelmoText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "No activity yet"
                            font: Theme.tracked(Theme.body16, -0.2)
                            color: Theme.textSecondary
                        }
                        QuelmoText {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Events will appear here as changes are made."
                            font: Theme.body14
                            color: Theme.textTertiary
                        }
                    }
                    Item { implicitHeight: 24 }
                }
            }
        }
    }
}
