import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Blocklist

// The "Blocklist" destination: lockdown, the blocked domains and the blocked services of this
// user, each entry with its schedule, devices, switch for this machine and remove button. The
// screen keeps only which sheet is open; everything else is the window's view model, whose
// loads the window starts.
Item {
    id: root

    property var viewModel: null
    property bool showingAddSheet: false
    property bool showingServiceSheet: false
    // The entry whose schedule is edited: {isService, id, title, faviconUrl, schedule}, or null.
    property var scheduleTarget: null

    readonly property bool lockdown: !!viewModel && viewModel.lockdownEnabled
    readonly property int activeServiceCount: {
        if (!viewModel)
            return 0
        let count = 0
        for (const service of viewModel.blockedServices)
            if (service.isActive)
                ++count
        return count
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    component SectionHeader: RowLayout {
        id: header
        property string title
        property int count
        property string addLabel
        readonly property Item addControl: addButton
        signal add()

        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.topMargin: 28
        Layout.bottomMargin: 8

        QuelmoText {
            heading: true
            Accessible.name: text + ", " + countText.text
            text: header.title
            font: Theme.tracked(Theme.monoFont(13, Font.DemiBold), 1.2)
            color: Theme.textPrimary
        }
        Rectangle {
            objectName: "sectionCount"
            implicitWidth: countText.implicitWidth + 10
            implicitHeight: countText.implicitHeight + 4
            radius: 3
            color: Theme.alpha(Theme.textPrimary, 0.06)
            Text {
                id: countText
                textFormat: Text.PlainText
                anchors.centerIn: parent
                text: String(header.count)
                font: Theme.monoFont(10, Font.Medium)
                color: Theme.textTertiary
            }
        }
        Item { Layout.fillWidth: true }
        QuelmoPressable {
            id: addButton
            objectName: "add" + header.addLabel
            implicitWidth: addRow.implicitWidth + 12
            implicitHeight: addRow.implicitHeight + 6
            cornerRadius: 0
            Accessible.name: "Block " + header.addLabel.charAt(0) + header.addLabel.slice(1).toLowerCase()
            onClicked: header.add()
            Rectangle {
                anchors.fill: parent
                color: Theme.alpha(Theme.accent, 0.08)
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.alpha(Theme.accent, 0.15)
            }
            Row {
                id: addRow
                anchors.centerIn: parent
                spacing: 3
                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 8
                    height: 8
                    name: "plus"
                    size: 7
                    weight: Font.DemiBold
                    color: Theme.accent
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: header.addLabel
                    font: Theme.tracked(Theme.monoFont(9, Font.DemiBold), 0.5)
                    color: Theme.accentText
                }
            }
            HoverDarken { cornerRadius: 0 }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 36
            Layout.bottomMargin: 16
            spacing: 2
            QuelmoText {
                heading: true
                text: "Blocklist"
                font: Theme.tracked(Theme.displayItalic36, -1)
                color: Theme.textPrimary
            }
            QuelmoText {
                text: "Manage blocked domains, services, and lockdown mode"
                font: Theme.body14
                color: Theme.textSecondary
            }
        }

        Flickable {
            id: scroller
            objectName: "scrollArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            ScrollToFocus { flickable: scroller }

            ColumnLayout {
                id: content
                width: scroller.width
                spacing: 0

                // Lockdown
                Rectangle {
                    id: lockdownCard
                    objectName: "lockdownCard"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 16
                    Layout.bottomMargin: 12
                    implicitHeight: cardRow.implicitHeight + 28
                    radius: 10
                    color: root.lockdown ? Theme.alpha(Theme.warning, 0.11) : Theme.alpha(Theme.textPrimary, 0.05)
                    border.width: Theme.hairline(Screen.devicePixelRatio)
                    border.color: root.lockdown ? Theme.alpha(Theme.warning, 0.3) : Theme.alpha(Theme.textPrimary, 0.09)
                    Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                    Behavior on border.color { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }

                    RowLayout {
                        id: cardRow
                        anchors.fill: parent
                        anchors.leftMargin: 16
                        anchors.rightMargin: 14
                        anchors.topMargin: 14
                        anchors.bottomMargin: 14
                        spacing: 12
                        ColumnLayout {
                            spacing: 4
                            RowLayout {
                                spacing: 7
                                QuelmoText {
                                    heading: true
                                    text: "LOCKDOWN MODE"
                                    font: Theme.tracked(Theme.monoFont(12, Font.DemiBold), 1.4)
                                    color: root.lockdown ? Theme.warningText : Theme.textPrimary
                                    Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                                }
                                Item {
                                    objectName: "lockdownDot"
                                    visible: root.lockdown
                                    implicitWidth: 6
                                    implicitHeight: 6
                                    Rectangle {
                                        anchors.centerIn: parent
                                        width: 9
                                        height: 9
                                        radius: 4.5
                                        color: "transparent"
                                        border.width: 3
                                        border.color: Theme.alpha(Theme.warning, 0.35)
                                    }
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 3
                                        color: Theme.warning
                                    }
                                }
                            }
                            QuelmoText {
                                text: "Blocks everything except Quelmo + the services it needs"
                                font: Theme.systemFont(11)
                                color: Theme.textSecondary
                            }
                        }
                        Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
                        Item {
                            implicitWidth: 34
                            implicitHeight: 20
                            QuelmoSpinner {
                                objectName: "lockdownSpinner"
                                anchors.centerIn: parent
                                width: 16
                                height: 16
                                visible: !!root.viewModel && root.viewModel.isTogglingLockdown
                                running: visible
                            }
                            MiniToggle {
                                objectName: "lockdownSwitch"
                                anchors.fill: parent
                                visible: !(root.viewModel && root.viewModel.isTogglingLockdown)
                                isOn: root.lockdown
                                Accessible.name: "Lockdown mode"
                                onClicked: root.viewModel.startToggleLockdown()
                            }
                        }
                    }
                }

                // Blocked domains
                ColumnLayout {
                    id: domainSection
                    objectName: "domainSection"
                    Layout.fillWidth: true
                    spacing: 0
                    opacity: root.lockdown ? 0.4 : 1
                    enabled: !root.lockdown

                    QuelmoSpinner {
                        objectName: "rulesSpinner"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 40
                        Layout.bottomMargin: 40
                        visible: !!root.viewModel && root.viewModel.isLoading
                        running: visible
                        color: Theme.accent
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        visible: !(root.viewModel && root.viewModel.isLoading)

                        SectionHeader {
                            id: domainHeader
                            objectName: "domainHeader"
                            title: "BLOCKED DOMAINS"
                            count: root.viewModel ? root.viewModel.rules.length : 0
                            addLabel: "DOMAIN"
                            onAdd: root.showingAddSheet = true
                        }

                        ColumnLayout {
                            objectName: "domainsEmpty"
                            visible: !!root.viewModel && root.viewModel.rules.length === 0
                            Layout.fillWidth: true
                            Layout.topMargin: 40
                            Layout.bottomMargin: 40
                            spacing: 12
                            SymbolIcon {
                                Layout.alignment: Qt.AlignHCenter
                                width: 32
                                height: 32
                                name: "shield.slash"
                                size: 28
                                color: Theme.textTertiary
                            }
                            QuelmoText {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: "No blocked domains yet"
                                font: Theme.body16Medium
                                color: Theme.textSecondary
                            }
                            QuelmoText {
                                Layout.fillWidth: true
                                Layout.leftMargin: 24
                                Layout.rightMargin: 24
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.WordWrap
                                text: "Click \"Block Domain\" or \"Block Service\" to add your first rule."
                                font: Theme.body14
                                color: Theme.textTertiary
                            }
                        }

                        Repeater {
                            objectName: "domainRows"
                            model: root.viewModel ? root.viewModel.ruleRows : null
                            delegate: BlocklistEntryRow {
                                required property var model
                                objectName: "domainRow-" + model.name
                                entryId: model.entryId
                                name: model.name
                                isActive: model.isActive
                                iconUrl: model.iconUrl
                                scheduleSummary: model.scheduleSummary
                                scheduleWords: model.scheduleWords
                                schedule: model.schedule
                                badgeDeviceIds: model.badgeDeviceIds
                                activeOnThisDevice: model.activeOnThisDevice
                                isToggling: model.isToggling
                                allDevices: root.viewModel.userDevices
                                thisDeviceId: root.viewModel.thisDeviceId
                                canToggle: root.viewModel.devicesLoaded
                                onScheduleTapped: root.scheduleTarget = { isService: false, id: model.entryId, title: model.name,
                                                                          faviconUrl: model.faviconUrl, schedule: model.schedule }
                                onDevicesPicked: ids => root.viewModel.startSetRuleDevices(model.entryId, ids)
                                onToggled: root.viewModel.startToggleRule(model.entryId)
                                onRemoved: {
                                    KeyboardFocus.handOver(domainSection, domainHeader.addControl)
                                    root.viewModel.startRemoveRule(model.entryId)
                                }
                            }
                        }

                        QuelmoText {
                            objectName: "cacheNote"
                            visible: !!root.viewModel && root.viewModel.rules.length > 0
                            Layout.fillWidth: true
                            Layout.leftMargin: 24
                            Layout.rightMargin: 24
                            Layout.topMargin: 8
                            text: "Changes may take up to 1 minute due to browser DNS caching. Close & reopen your browser for instant effect."
                            font: Theme.body14
                            color: Theme.textTertiary
                            wrapMode: Text.WordWrap
                        }
                    }
                }

                QuelmoText {
                    objectName: "lockdownNote"
                    visible: root.lockdown && root.viewModel.rules.length > 0
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 8
                    text: "Rules above are superseded by lockdown mode."
                    font: Theme.systemFont(11)
                    color: Theme.textTertiary
                }

                // Blocked services
                ColumnLayout {
                    id: serviceSection
                    objectName: "serviceSection"
                    Layout.fillWidth: true
                    spacing: 0
                    opacity: root.lockdown ? 0.4 : 1
                    enabled: !root.lockdown

                    SectionHeader {
                        id: serviceHeader
                        objectName: "serviceHeader"
                        title: "BLOCKED SERVICES"
                        count: root.activeServiceCount
                        addLabel: "SERVICE"
                        onAdd: root.showingServiceSheet = true
                    }

                    Repeater {
                        objectName: "serviceRows"
                        model: root.viewModel ? root.viewModel.serviceRows : null
                        delegate: BlocklistEntryRow {
                            required property var model
                            objectName: "serviceRow-" + model.name
                            isService: true
                            entryId: model.entryId
                            name: model.name
                            isActive: model.isActive
                            iconUrl: model.iconUrl
                            scheduleSummary: model.scheduleSummary
                            scheduleWords: model.scheduleWords
                            schedule: model.schedule
                            badgeDeviceIds: model.badgeDeviceIds
                            activeOnThisDevice: model.activeOnThisDevice
                            isToggling: model.isToggling
                            allDevices: root.viewModel.userDevices
                            thisDeviceId: root.viewModel.thisDeviceId
                            canToggle: root.viewModel.devicesLoaded
                            onScheduleTapped: root.scheduleTarget = { isService: true, id: model.entryId, title: model.name,
                                                                      faviconUrl: model.faviconUrl, schedule: model.schedule }
                            onDevicesPicked: ids => root.viewModel.startSetServiceDevices(model.entryId, ids)
                            onToggled: root.viewModel.startToggleService(model.entryId)
                            onRemoved: {
                                KeyboardFocus.handOver(serviceSection, serviceHeader.addControl)
                                root.viewModel.startRemoveService(model.entryId)
                            }
                        }
                    }
                }

                QuelmoMessage {
                    objectName: "filterUpdateLine"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 8
                    text: !!root.viewModel && root.viewModel.filterUpdateFailed
                          ? "The filter could not be updated. It will be retried on the next load." : ""
                    font: Theme.body14
                    color: Theme.warningStrong
                    wrapMode: Text.WordWrap
                }

                // What could not be read stays unchangeable until it is; "Try again" reads it.
                RowLayout {
                    objectName: "loadFailureLine"
                    visible: !!root.viewModel && root.viewModel.loadFailureText.length > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 8
                    spacing: 12
                    QuelmoMessage {
                        Layout.fillWidth: true
                        text: root.viewModel ? root.viewModel.loadFailureText : ""
                        font: Theme.body14
                        color: Theme.warningStrong
                        wrapMode: Text.WordWrap
                    }
                    QuelmoTextButton {
                        objectName: "retryLoadButton"
                        text: "Try again"
                        onClicked: root.viewModel.reloadMissing()
                    }
                }

                QuelmoMessage {
                    objectName: "errorLine"
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.topMargin: 8
                    text: root.viewModel ? root.viewModel.errorMessage : ""
                    font: Theme.body14
                    color: Theme.dangerText
                    wrapMode: Text.WordWrap
                }
            }
        }
    }

    // Each visit reads again whatever an earlier load could not.
    Component.onCompleted: if (root.viewModel) root.viewModel.reloadMissing()

    // The sheets follow the three flags; closing one in any way clears its flag.
    onShowingAddSheetChanged: showingAddSheet ? addSheet.open() : addSheet.close()
    onShowingServiceSheetChanged: showingServiceSheet ? serviceSheet.open() : serviceSheet.close()
    onScheduleTargetChanged: {
        if (!scheduleTarget)
            return
        scheduleSheet.entryName = scheduleTarget.title
        scheduleSheet.faviconUrl = scheduleTarget.faviconUrl
        scheduleSheet.currentSchedule = scheduleTarget.schedule
        scheduleSheet.open()
    }

    // Lockdown greys the domains and the services and takes them out of the Tab order: said as
    // it comes.
    QuelmoMessage {
        objectName: "lockdownMessage"
        spokenOnly: true
        text: root.lockdown ? "Lockdown mode is on: blocked domains and services can't be changed until it is off." : ""
    }

    // A domain or a service blocked or removed, said once the sheet that did it has closed.
    QuelmoMessage {
        objectName: "doneLine"
        spokenOnly: true
        text: root.viewModel ? root.viewModel.doneMessage : ""
    }

    MacAddDomainSheet {
        id: addSheet
        objectName: "addDomainSheet"
        viewModel: root.viewModel
        onClosed: root.showingAddSheet = false
    }

    MacBlockServiceView {
        id: serviceSheet
        objectName: "serviceSheet"
        viewModel: root.viewModel
        onClosed: root.showingServiceSheet = false
    }

    MacScheduleSheet {
        id: scheduleSheet
        objectName: "scheduleSheet"
        onClosed: root.scheduleTarget = null
        onSave: schedule => {
            const target = root.scheduleTarget
            if (!target)
                return
            if (target.isService)
                root.viewModel.startSetServiceSchedule(target.id, schedule)
            else
                root.viewModel.startSetRuleSchedule(target.id, schedule)
        }
    }
}
