import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Partners

// The partners screen's list: the people the user watches, the people who watch the user, the
// user's invite code, the way to accept someone else's, the sharing switches and the last error.
Rectangle {
    id: root

    property var viewModel: null
    property bool didCopy: false

    signal partnerChosen(string partnershipId)
    signal acceptInviteRequested()
    signal copyRequested(string code)

    color: Theme.background

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            Column {
                Layout.fillWidth: true
                spacing: 2
                QuelmoText {
                    heading: true
                    text: "Partners"
                    font: Theme.tracked(Theme.displayItalic36, -1)
                    color: Theme.textPrimary
                }
                QuelmoText {
                    text: "Manage accountability partnerships"
                    font: Theme.body14
                    color: Theme.textSecondary
                }
            }
            MacRefreshButton {
                objectName: "refreshButton"
                Layout.alignment: Qt.AlignVCenter
                isLoading: !!root.viewModel && root.viewModel.isLoading
                onClicked: root.viewModel.reload()
            }
        }

        Flickable {
            id: scroller
            objectName: "listScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: content.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollToFocus { flickable: scroller }

            ColumnLayout {
                id: content
                x: 24
                width: scroller.width - 48
                spacing: 0

                // The partner area: a spinner while loading, else the empty state or the sections.
                QuelmoSpinner {
                    objectName: "partnersSpinner"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 40
                    Layout.bottomMargin: 40
                    visible: !!root.viewModel && root.viewModel.isLoading
                    running: visible
                    color: Theme.accent
                }
                EmptyStateView {
                    objectName: "noPartnerships"
                    Layout.fillWidth: true
                    visible: !!root.viewModel && !root.viewModel.isLoading && root.viewModel.partnershipCount === 0
                    icon: "person.2"
                    headline: "No partnerships yet"
                    caption: "Accept an invite code or share yours below."
                }
                ColumnLayout {
                    objectName: "monitoredSection"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    spacing: 0
                    visible: !!root.viewModel && !root.viewModel.isLoading && root.viewModel.monitored.count > 0
                    Repeater {
                        model: root.viewModel ? root.viewModel.monitored : null
                        delegate: ColumnLayout {
                            required property var model
                            required property int index
                            Layout.fillWidth: true
                            spacing: 0
                            MonitoredPartnerRow {
                                objectName: "monitoredRow"
                                Layout.fillWidth: true
                                entry: model
                                onClicked: root.partnerChosen(model.partnershipId)
                            }
                            Rectangle {
                                objectName: "rowDivider"
                                Layout.fillWidth: true
                                implicitHeight: 0.5
                                color: Theme.border
                                visible: index < root.viewModel.monitored.count - 1
                            }
                        }
                    }
                }
                ColumnLayout {
                    objectName: "monitorsYouSection"
                    Layout.fillWidth: true
                    spacing: 4
                    visible: !!root.viewModel && !root.viewModel.isLoading && root.viewModel.monitorsYou.count > 0
                    SectionLabel {
                        Layout.topMargin: 24
                        text: "Monitors You"
                        count: root.viewModel ? root.viewModel.monitorsYou.count : 0
                    }
                    Repeater {
                        model: root.viewModel ? root.viewModel.monitorsYou : null
                        delegate: MonitorsYouRow {
                            required property var model
                            objectName: "monitorsYouRow"
                            entry: model
                            onClicked: root.partnerChosen(model.partnershipId)
                        }
                    }
                }

                InviteCodeCard {
                    objectName: "inviteCodeCard"
                    Layout.topMargin: 24
                    visible: !!root.viewModel && root.viewModel.accountabilityCode.length > 0
                    code: root.viewModel ? root.viewModel.accountabilityCode : ""
                    didCopy: root.didCopy
                    onCopyRequested: root.copyRequested(code)
                }

                T.AbstractButton {
                    id: acceptButton
                    objectName: "acceptInviteButton"
                    Accessible.name: "Accept an Invite Code"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    implicitHeight: acceptRow.implicitHeight + 20
                    hoverEnabled: true
                    contentItem: Item {}
                    HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.04) }
                    FocusRing { cornerRadius: 6 }
                    RowLayout {
                        id: acceptRow
                        anchors.fill: parent
                        anchors.leftMargin: 6
                        anchors.rightMargin: 6
                        spacing: 12
                        Item {
                            implicitWidth: 24
                            implicitHeight: 20
                            SymbolIcon {
                                anchors.centerIn: parent
                                name: "person.badge.plus"
                                size: 16
                                color: Theme.textSecondary
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: "Accept an Invite Code"
                            font: Theme.tracked(Theme.body16, -0.2)
                            color: Theme.textPrimary
                        }
                        SymbolIcon {
                            name: "chevron.right"
                            size: 11
                            weight: Font.Medium
                            color: Theme.textTertiary
                        }
                    }
                    onClicked: root.acceptInviteRequested()
                }

                SharingSection {
                    objectName: "sharingSection"
                    Layout.fillWidth: true
                    visible: !!root.viewModel && root.viewModel.sharing.sharingLoaded
                    sharing: root.viewModel ? root.viewModel.sharing : null
                }

                QuelmoMessage {
                    objectName: "listError"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    text: root.viewModel ? root.viewModel.errorMessage : ""
                    font: Theme.body14
                    color: Theme.dangerText
                    wrapMode: Text.WordWrap
                }

                Item { implicitHeight: 24 }
            }
        }
    }

    // A partner added, said once the sheet that added them has closed.
    QuelmoMessage {
        objectName: "doneLine"
        spokenOnly: true
        text: root.viewModel ? root.viewModel.doneMessage : ""
    }
}
