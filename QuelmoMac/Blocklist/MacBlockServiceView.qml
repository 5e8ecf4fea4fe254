import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Blocklist

// The service picker: the whole catalogue by category, each service a chip that blocks it (or
// switches its entry for this machine), "BLOCK ALL" per category, and a device badge on each
// blocked service. Everything shown follows the view model's list.
QuelmoSheet {
    id: sheet

    property var viewModel: null
    readonly property color chipTint: Theme.warningStrong

    title: "Services"
    summary: "Block apps and services by category"
    width: 600
    height: 500

    // The catalogue is made each time the sheet shows, not while it is closed.
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: catalogueView
    }

    Component {
        id: catalogueView
        ColumnLayout {
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.topMargin: 24
                Layout.bottomMargin: 16
                ColumnLayout {
                    spacing: 2
                    QuelmoText {
                        heading: true
                        text: "Services"
                        font: Theme.tracked(Theme.displayItalic36, -1)
                        color: Theme.textPrimary
                    }
                    QuelmoText {
                        text: "Block apps and services by category"
                        font: Theme.body14
                        color: Theme.textSecondary
                    }
                }
                Item { Layout.fillWidth: true }
                QuelmoPressable {
                    objectName: "closeButton"
                    implicitWidth: 28
                    implicitHeight: 28
                    cornerRadius: 6
                    Accessible.name: "Close"
                    onClicked: sheet.close()
                    Rectangle {
                        anchors.fill: parent
                        radius: 6
                        color: Theme.alpha(Theme.textPrimary, 0.06)
                    }
                    SymbolIcon {
                        anchors.centerIn: parent
                        width: 14
                        height: 14
                        name: "xmark"
                        size: 12
                        weight: Font.DemiBold
                        color: Theme.textTertiary
                    }
                    HoverDarken { cornerRadius: 6 }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 0.5
                color: Theme.border
            }

            Flickable {
                id: list
                objectName: "catalogue"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: width
                contentHeight: sections.implicitHeight + 40
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                ScrollToFocus { flickable: list }

                ColumnLayout {
                    id: sections
                    x: 24
                    y: 16
                    width: list.width - 48
                    spacing: 20

                    Repeater {
                        model: Blocklist.servicesByCategory
                        delegate: ColumnLayout {
                            id: section
                            required property var modelData
                            objectName: "category-" + modelData.category
                            Layout.fillWidth: true
                            spacing: 8

                            readonly property bool allBlocked: {
                                if (!sheet.viewModel)
                                    return false
                                sheet.viewModel.blockedServices // follows the list
                                return section.modelData.services.every(s => sheet.viewModel.catalogState(s.id).blocked)
                            }

                            RowLayout {
                                Layout.fillWidth: true
                                QuelmoText {
                                    heading: true
                                    Accessible.name: text + ", " + countText.text
                                    text: section.modelData.category
                                    font: Theme.tracked(Theme.serif20, -0.3)
                                    color: Theme.textPrimary
                                }
                                Rectangle {
                                    implicitWidth: countText.implicitWidth + 10
                                    implicitHeight: countText.implicitHeight + 4
                                    radius: 3
                                    color: Theme.alpha(Theme.textPrimary, 0.06)
                                    Text {
                                        id: countText
                                        textFormat: Text.PlainText
                                        anchors.centerIn: parent
                                        text: String(section.modelData.services.length)
                                        font: Theme.monoFont(10, Font.Medium)
                                        color: Theme.textTertiary
                                    }
                                }
                                Item { Layout.fillWidth: true }
                                Row {
                                    objectName: "allBlocked"
                                    visible: section.allBlocked
                                    spacing: 4
                                    opacity: visible ? 1 : 0
                                    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                                    SymbolIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 11
                                        height: 11
                                        name: "checkmark"
                                        size: 10
                                        weight: Font.DemiBold
                                        color: Theme.accent
                                    }
                                    QuelmoText {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: "ALL BLOCKED"
                                        font: Theme.tracked(Theme.monoFont(11, Font.Medium), 0.8)
                                        color: Theme.accentText
                                    }
                                }
                                QuelmoPressable {
                                    objectName: "blockAll"
                                    visible: !section.allBlocked
                                    implicitWidth: blockAllText.implicitWidth
                                    implicitHeight: blockAllText.implicitHeight
                                    cornerRadius: 2
                                    Accessible.name: "Block all of " + section.modelData.category
                                    onClicked: sheet.viewModel.startBlockAllInCategory(section.modelData.services.map(s => s.id))
                                    Text {
                                        id: blockAllText
                                        textFormat: Text.PlainText
                                        text: "BLOCK ALL"
                                        font: Theme.tracked(Theme.monoFont(11, Font.Medium), 0.8)
                                        color: Theme.accentText
                                    }
                                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                                }
                            }

                            FlowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Repeater {
                                    model: section.modelData.services
                                    delegate: Row {
                                        id: service
                                        required property var modelData
                                        objectName: "service-" + modelData.id
                                        spacing: 4
                                        readonly property var state: {
                                            if (!sheet.viewModel)
                                                return { blocked: false, hasEntry: false }
                                            sheet.viewModel.blockedServices // follows the list
                                            return sheet.viewModel.catalogState(service.modelData.id)
                                        }
                                        readonly property bool blocked: state.blocked

                                        QuelmoPressable {
                                            objectName: "chip"
                                            implicitWidth: chipRow.implicitWidth + 20
                                            implicitHeight: chipRow.implicitHeight + 10
                                            cornerRadius: 6
                                            // A switch named by what it switches: its state is
                                            // said as it changes.
                                            checkable: true
                                            showsChecked: service.blocked
                                            Accessible.name: "Block " + service.modelData.name
                                            onClicked: sheet.viewModel.startToggleCatalogService(service.modelData.id)
                                            Rectangle {
                                                anchors.fill: parent
                                                radius: 6
                                                color: Theme.alpha(sheet.chipTint, service.blocked ? 0.12 : 0.06)
                                                border.width: Theme.hairline(Screen.devicePixelRatio)
                                                border.color: Theme.alpha(sheet.chipTint, service.blocked ? 0.2 : 0.12)
                                                Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.InOutQuad } }
                                            }
                                            Row {
                                                id: chipRow
                                                anchors.centerIn: parent
                                                spacing: 6
                                                CachedAsyncImage {
                                                    anchors.verticalCenter: parent.verticalCenter
                                                    width: 14
                                                    height: 14
                                                    url: service.modelData.iconUrl
                                                    cornerRadius: 3
                                                    opacity: service.blocked ? 0.5 : 1
                                                    placeholder: Component {
                                                        Rectangle {
                                                            width: 14
                                                            height: 14
                                                            radius: 3
                                                            color: Theme.alpha(sheet.chipTint, 0.15)
                                                        }
                                                    }
                                                }
                                                Text {
                                                    id: chipName
                                                    textFormat: Text.PlainText
                                                    anchors.verticalCenter: parent.verticalCenter
                                                    text: service.modelData.name
                                                    font: Theme.mono14
                                                    color: service.blocked ? Theme.textSecondary : Theme.textPrimary
                                                    Rectangle {
                                                        visible: service.blocked
                                                        anchors.verticalCenter: parent.verticalCenter
                                                        width: parent.width
                                                        height: 1
                                                        color: Theme.alpha(sheet.chipTint, 0.4)
                                                    }
                                                }
                                            }
                                        }

                                        DeviceBadge {
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: service.blocked && service.state.hasEntry
                                            deviceIds: service.state.hasEntry ? service.state.deviceIds : null
                                            allDevices: sheet.viewModel ? sheet.viewModel.userDevices : []
                                            thisDeviceId: sheet.viewModel ? sheet.viewModel.thisDeviceId : ""
                                            entryName: service.modelData.name
                                            onUpdate: ids => sheet.viewModel.startSetServiceDevices(service.state.entryId, ids)
                                        }
                                    }
                                }
                            }

                            Rectangle {
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                implicitHeight: 0.5
                                color: Theme.border
                            }
                        }
                    }
                }
            }
        }
    }
}
