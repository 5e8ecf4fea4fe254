import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quelmo.Design
import Quelmo.Settings
import Quelmo.Shell

// The settings screen: appearance, the account (avatar, name, e-mail, sign-in provider), the
// protection switch, the notification switches, the devices and, last, the web links and the
// account buttons. Its state lives in its view model, made anew each time the screen is shown.
Item {
    id: root

    // Holds `macAppearance` (the stored raw value) and `appearanceModes` (the raw values in order).
    property var preferences: null
    // `isEnabled` and `toggle()` of protection, and what protection amounts to
    // (`protectionStatus`).
    property var proxyManager: null
    readonly property string protectionStatus: root.proxyManager ? root.proxyManager.protectionStatus : "off"
    property MacSettingsViewModel viewModel: MacSettingsViewModel {}
    // Opens a web page: the window's, which goes through its browser launcher.
    property var openUrl: null

    // The avatar sheet is open (it opens from the avatar, closes with its close button, "Done"
    // or Escape).
    property bool showAvatarPicker: false

    Component.onCompleted: viewModel.load()

    component SectionTitle: QuelmoText {
        heading: true
        font: Theme.tracked(Theme.monoFont(13, Font.DemiBold), 1.2)
        color: Theme.textPrimary
    }
    component SmallCaps: Text {
        textFormat: Text.PlainText
        font: Theme.tracked(Theme.monoFont(11, Font.DemiBold), 0.8)
    }
    // Centred in the full width of its section.
    component Spinner: Item {
        Layout.fillWidth: true
        implicitHeight: 20
        QuelmoSpinner {
            anchors.centerIn: parent
            running: parent.visible
            color: Theme.accent
        }
    }
    // One of the person's own notification switches; hidden while they load.
    component NotificationRow: RowLayout {
        id: notificationRow
        property string key
        property string title
        property string description
        visible: !root.viewModel.isLoadingNotifs
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: notificationRow.title
                font: Theme.body16Medium
                color: Theme.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: notificationRow.description
                font: Theme.body14
                color: Theme.textTertiary
                wrapMode: Text.WordWrap
            }
        }
        MiniToggle {
            objectName: "toggle-" + notificationRow.key
            Accessible.name: notificationRow.title
            Accessible.description: notificationRow.description
            isOn: root.viewModel[notificationRow.key]
            enabled: !root.viewModel.notificationsLoadFailed
            onClicked: root.viewModel[notificationRow.key] = !root.viewModel[notificationRow.key]
        }
    }
    component Section: ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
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
                text: "Settings"
                font: Theme.tracked(Theme.displayItalic36, -1)
                color: Theme.textPrimary
            }
            QuelmoText {
                text: "Account and protection"
                font: Theme.body14
                color: Theme.textSecondary
            }
        }

        ScrollToFocus { flickable: scroll.contentItem }
        ScrollView {
            id: scroll
            objectName: "settingsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 0

                // ---- appearance ----
                Section {
                    Layout.topMargin: 20
                    Layout.bottomMargin: 8
                    spacing: 10
                    SectionTitle { text: "APPEARANCE" }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: segments.implicitHeight + 4
                        radius: 6
                        color: Theme.alpha(Theme.textPrimary, 0.04)
                        border.width: Theme.hairline(Screen.devicePixelRatio)
                        border.color: Theme.borderStrong
                        RowLayout {
                            id: segments
                            anchors.fill: parent
                            anchors.margins: 2
                            spacing: 0
                            Repeater {
                                model: root.preferences ? root.preferences.appearanceModes : []
                                delegate: QuelmoPressable {
                                    id: segment
                                    required property string modelData
                                    readonly property bool chosen: !!root.preferences && root.preferences.macAppearance === modelData
                                    objectName: "appearance-" + modelData
                                    Layout.fillWidth: true
                                    Layout.preferredWidth: 1
                                    implicitHeight: segmentLabel.implicitHeight + 16
                                    cornerRadius: 4
                                    // One of three: a radio button, selected when chosen, and drawn
                                    // filled so that it stands out from the others.
                                    checkable: true
                                    autoExclusive: true
                                    showsChecked: chosen
                                    Accessible.name: modelData
                                    onClicked: root.preferences.macAppearance = modelData
                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 4
                                        color: segment.chosen ? Theme.accentFill : "transparent"
                                    }
                                    SmallCaps {
                                        id: segmentLabel
                                        objectName: "segmentLabel"
                                        anchors.centerIn: parent
                                        text: segment.modelData.toUpperCase()
                                        color: segment.chosen ? "white" : Theme.textTertiary
                                    }
                                }
                            }
                        }
                    }
                }

                // ---- account ----
                Section {
                    Layout.topMargin: 20
                    Layout.bottomMargin: 16
                    spacing: 10
                    SectionTitle { text: "ACCOUNT" }
                    Spinner {
                        objectName: "profileLoading"
                        visible: root.viewModel.isLoadingProfile
                        Layout.topMargin: 12
                        Layout.bottomMargin: 12
                    }
                    RowLayout {
                        visible: !root.viewModel.isLoadingProfile
                        Layout.fillWidth: true
                        spacing: 14

                        QuelmoPressable {
                            id: avatarButton
                            objectName: "avatarButton"
                            implicitWidth: 48
                            implicitHeight: 48
                            cornerRadius: 24
                            Accessible.name: "Choose avatar"
                            onClicked: avatarSheet.open()
                            HoverHighlight { cornerRadius: 24; hoverColor: Theme.alpha(Theme.accent, 0.08) }
                            UserAvatarView {
                                anchors.centerIn: parent
                                size: 48
                                avatarId: root.viewModel.selectedAvatar !== "" ? root.viewModel.selectedAvatar : undefined
                                initials: root.viewModel.initials
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 6
                                QuelmoText {
                                    objectName: "nameText"
                                    visible: !root.viewModel.isEditingName
                                    text: root.viewModel.displayName !== "" ? root.viewModel.displayName : "No Name"
                                    font: Theme.body16Medium
                                    color: Theme.textPrimary
                                    elide: Text.ElideRight
                                    Layout.maximumWidth: 320
                                }
                                QuelmoPressable {
                                    id: editName
                                    objectName: "editName"
                                    visible: !root.viewModel.isEditingName
                                    // The name saved or left with the keyboard in its field: the
                                    // pencil has the keyboard again, with its ring after a key.
                                    function takeBackKeyboard() {
                                        const focused = editName.Window.activeFocusItem
                                        if (editName.activeFocus)
                                            KeyboardFocus.ring(editName)
                                        else if (!focused || !focused.visible || !focused.activeFocusOnTab)
                                            KeyboardFocus.give(editName)
                                    }
                                    Connections {
                                        target: root.viewModel
                                        function onIsEditingNameChanged() {
                                            if (!root.viewModel.isEditingName)
                                                Qt.callLater(editName.takeBackKeyboard)
                                        }
                                    }
                                    implicitWidth: 16
                                    implicitHeight: 16
                                    cornerRadius: 3
                                    Accessible.name: "Edit name"
                                    onClicked: root.viewModel.isEditingName = true
                                    HoverTint { id: pencilTint; defaultColor: Theme.textTertiary; hoverColor: Theme.accent }
                                    SymbolIcon {
                                        anchors.centerIn: parent
                                        width: 10; height: 10; size: 10
                                        name: "pencil"
                                        weight: Font.Medium
                                        color: pencilTint.color
                                    }
                                }
                                QuelmoTextField {
                                    id: nameField
                                    objectName: "nameField"
                                    visible: root.viewModel.isEditingName
                                    // The name before the edit, for Escape to put back.
                                    property string before
                                    onVisibleChanged: if (visible) { before = root.viewModel.displayName; text = before; forceActiveFocus() }
                                    ScreenKeys.onEscapePressed: {
                                        root.viewModel.displayName = before
                                        root.viewModel.isEditingName = false
                                    }
                                    Layout.maximumWidth: 200
                                    Layout.preferredWidth: 200
                                    placeholderText: "Your name"
                                    font: Theme.body16Medium
                                    leftPadding: 6; rightPadding: 6; topPadding: 2; bottomPadding: 2
                                    cornerRadius: 3
                                    boxColor: Theme.backgroundAlt
                                    borderColor: Theme.alpha(Theme.accent, 0.3)
                                    onTextEdited: root.viewModel.displayName = text
                                    onAccepted: root.viewModel.saveDisplayName()
                                }
                                QuelmoPressable {
                                    objectName: "saveName"
                                    visible: root.viewModel.isEditingName
                                    implicitWidth: 16
                                    implicitHeight: 16
                                    cornerRadius: 3
                                    Accessible.name: "Save name"
                                    onClicked: root.viewModel.saveDisplayName()
                                    SymbolIcon {
                                        anchors.centerIn: parent
                                        width: 10; height: 10; size: 10
                                        name: "checkmark"
                                        weight: Font.DemiBold
                                        color: Theme.accent
                                    }
                                }
                                Item { Layout.fillWidth: true }
                                Rectangle {
                                    objectName: "providerBadge"
                                    readonly property bool apple: root.viewModel.authProvider === "apple"
                                    visible: typeof root.viewModel.authProvider === "string"
                                    implicitWidth: badgeRow.implicitWidth + 12
                                    implicitHeight: badgeRow.implicitHeight + 6
                                    color: Theme.alpha(Theme.textPrimary, 0.04)
                                    Row {
                                        id: badgeRow
                                        anchors.centerIn: parent
                                        spacing: 4
                                        SymbolIcon {
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: 9; height: 9; size: 9
                                            name: parent.parent.apple ? "apple.logo" : "g.circle.fill"
                                            weight: Font.Medium
                                            color: Theme.textTertiary
                                        }
                                        QuelmoText {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: parent.parent.apple ? "Apple" : "Google"
                                            font: Theme.tracked(Theme.monoFont(10, Font.Medium), 0.3)
                                            color: Theme.textTertiary
                                        }
                                    }
                                }
                            }
                            QuelmoText {
                                objectName: "emailText"
                                text: root.viewModel.email !== "" ? root.viewModel.email : "No email linked"
                                font: Theme.body14
                                color: Theme.textTertiary
                            }
                        }
                    }
                    QuelmoMessage {
                        objectName: "profileError"
                        Layout.fillWidth: true
                        text: root.viewModel.profileError
                        font: Theme.body14
                        color: Theme.dangerText
                        wrapMode: Text.WordWrap
                    }
                }

                // ---- protection ----
                Section {
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16
                    spacing: 8
                    readonly property bool enabledNow: !!root.proxyManager && root.proxyManager.isEnabled
                    SectionTitle { text: "PROTECTION" }
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            QuelmoText {
                                objectName: "protectionState"
                                // The switch alone does not protect: the words every screen uses.
                                text: root.protectionStatus === "protected" ? "Content Blocking Active"
                                                                            : ProtectionWords.statusText(root.protectionStatus)
                                font: Theme.body16Medium
                                color: Theme.textPrimary
                            }
                            QuelmoText {
                                Layout.fillWidth: true
                                text: "Blocks websites and services across all apps and browsers"
                                font: Theme.body14
                                color: Theme.textSecondary
                                wrapMode: Text.WordWrap
                            }
                        }
                        QuelmoPressable {
                            id: protectionButton
                            objectName: "protectionButton"
                            Accessible.name: protectionButton.on ? "Disable protection" : "Enable protection"
                            readonly property bool on: parent.parent.enabledNow
                            readonly property color tone: on ? Theme.danger : Theme.accent
                            implicitWidth: protectionLabel.implicitWidth + 24
                            implicitHeight: protectionLabel.implicitHeight + 12
                            cornerRadius: 4
                            onClicked: if (root.proxyManager) root.proxyManager.toggle()
                            Rectangle {
                                anchors.fill: parent
                                radius: 4
                                color: "transparent"
                                border.width: Theme.hairline(Screen.devicePixelRatio)
                                border.color: Theme.alpha(protectionButton.tone, 0.3)
                            }
                            HoverDarken { cornerRadius: 4 }
                            SmallCaps {
                                id: protectionLabel
                                anchors.centerIn: parent
                                text: protectionButton.on ? "DISABLE" : "ENABLE"
                                color: Theme.textColor(protectionButton.tone)
                            }
                        }
                    }
                }

                // ---- notifications ----
                Section {
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16
                    spacing: 8
                    SectionTitle { text: "NOTIFICATIONS" }
                    Spinner {
                        objectName: "notificationsLoading"
                        visible: root.viewModel.isLoadingNotifs
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                    }
                    NotificationRow {
                        key: "protectionAlerts"
                        title: "Protection Alerts"
                        description: "When a partner disables their protection"
                    }
                    NotificationRow {
                        key: "blocklistChanges"
                        title: "Blocklist Changes"
                        description: "When a partner changes their blocked sites or services"
                    }
                    RowLayout {
                        objectName: "notificationsLoadFailed"
                        visible: root.viewModel.notificationsLoadFailed && !root.viewModel.isLoadingNotifs
                        Layout.fillWidth: true
                        spacing: 12
                        QuelmoMessage {
                            objectName: "notificationsLoadFailedText"
                            Layout.fillWidth: true
                            text: root.viewModel.notificationsLoadFailed && !root.viewModel.isLoadingNotifs ? "Your notification settings couldn't be loaded, so they can't be changed until they are." : ""
                            font: Theme.body14
                            color: Theme.warningStrong
                            wrapMode: Text.WordWrap
                        }
                        QuelmoTextButton {
                            objectName: "retryNotificationsButton"
                            text: "Try again"
                            onClicked: root.viewModel.reloadNotificationPreferences()
                        }
                    }
                }

                // ---- devices ----
                Section {
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16
                    spacing: 8
                    SectionTitle { text: "DEVICES" }
                    QuelmoText {
                        objectName: "noDevices"
                        visible: root.viewModel.devices.length === 0
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                        text: "No devices found"
                        font: Theme.body14
                        color: Theme.textTertiary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: root.viewModel.devices
                            delegate: Rectangle {
                                id: deviceRow
                                required property var modelData
                                objectName: "device-" + modelData.id
                                // This computer's status is what protection amounts to here, not
                                // what the backend last heard.
                                readonly property bool isConnected: modelData.isThisDevice && root.proxyManager
                                                                    ? root.protectionStatus === "protected" : modelData.isConnected
                                readonly property string statusText: modelData.isThisDevice && root.proxyManager
                                                                     ? ProtectionWords.statusText(root.protectionStatus) : modelData.statusText
                                Layout.fillWidth: true
                                implicitHeight: deviceContent.implicitHeight + 16
                                radius: 4
                                color: modelData.isThisDevice ? Theme.alpha(Theme.accent, 0.04) : Theme.alpha(Theme.textPrimary, 0.03)
                                border.width: Theme.hairline(Screen.devicePixelRatio)
                                border.color: modelData.isThisDevice ? Theme.alpha(Theme.accent, 0.15) : Theme.border
                                HoverHighlight { cornerRadius: 4; hoverColor: Theme.alpha(Theme.textPrimary, 0.04); z: 0 }
                                RowLayout {
                                    id: deviceContent
                                    anchors.fill: parent
                                    anchors.leftMargin: 10
                                    anchors.rightMargin: 10
                                    spacing: 10
                                    Rectangle {
                                        implicitWidth: 28
                                        implicitHeight: 28
                                        radius: 4
                                        color: Theme.accentTint
                                        SymbolIcon {
                                            anchors.centerIn: parent
                                            width: 14; height: 14; size: 14
                                            name: deviceRow.modelData.symbol
                                            weight: Font.Medium
                                            color: Theme.accent
                                        }
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        // Placed by hand rather than by a layout: a row layout kept the
                                        // width it gave the name before the list had its own width.
                                        Item {
                                            id: nameLine
                                            objectName: "nameLine"
                                            Layout.fillWidth: true
                                            implicitHeight: deviceName.implicitHeight
                                            readonly property real spacing: 6
                                            MiddleElidedText {
                                                id: deviceName
                                                objectName: "deviceName"
                                                anchors.verticalCenter: parent.verticalCenter
                                                // A long name gives way to the pencil and the badge.
                                                width: Math.max(0, Math.min(implicitWidth, nameLine.width
                                                    - (renamePencil.visible ? renamePencil.width + nameLine.spacing : 0)
                                                    - (thisDeviceBadge.visible ? thisDeviceBadge.width + nameLine.spacing : 0)))
                                                fullText: deviceRow.modelData.name
                                                font: Theme.body16Medium
                                                color: Theme.textPrimary
                                            }
                                            QuelmoPressable {
                                                id: renamePencil
                                                objectName: "renameDevice"
                                                x: deviceName.width + nameLine.spacing
                                                anchors.verticalCenter: parent.verticalCenter
                                                visible: deviceRow.modelData.isThisDevice
                                                implicitWidth: 14
                                                implicitHeight: 14
                                                cornerRadius: 3
                                                Accessible.name: "Rename this device"
                                                onClicked: {
                                                    renameAlert.text = root.viewModel.deviceName
                                                    renameAlert.open()
                                                }
                                                SymbolIcon {
                                                    anchors.centerIn: parent
                                                    width: 9; height: 9; size: 9
                                                    name: "pencil"
                                                    weight: Font.Medium
                                                    color: Theme.textTertiary
                                                }
                                            }
                                            Rectangle {
                                                id: thisDeviceBadge
                                                objectName: "thisDeviceBadge"
                                                x: (renamePencil.visible ? renamePencil.x + renamePencil.width : deviceName.width) + nameLine.spacing
                                                anchors.verticalCenter: parent.verticalCenter
                                                visible: deviceRow.modelData.isThisDevice
                                                implicitWidth: badgeText.implicitWidth + 8
                                                implicitHeight: badgeText.implicitHeight + 4
                                                radius: 2
                                                color: Theme.accentTint
                                                QuelmoText {
                                                    id: badgeText
                                                    anchors.centerIn: parent
                                                    text: "THIS DEVICE"
                                                    font: Theme.tracked(Theme.monoFont(8, Font.DemiBold), 0.5)
                                                    color: Theme.accentText
                                                }
                                            }
                                        }
                                        RowLayout {
                                            Layout.fillWidth: true
                                            spacing: 5
                                            Rectangle {
                                                implicitWidth: 5
                                                implicitHeight: 5
                                                radius: 2.5
                                                color: deviceRow.isConnected ? Theme.success : Theme.alpha(Theme.textTertiary, 0.5)
                                            }
                                            QuelmoText {
                                                objectName: "deviceStatus"
                                                text: deviceRow.statusText
                                                font: Theme.tracked(Theme.monoFont(10, Font.Medium), 0.3)
                                                color: deviceRow.isConnected ? Theme.successText : Theme.textTertiary
                                            }
                                            Text { textFormat: Text.PlainText; text: "\u00B7"; color: Theme.textTertiary }
                                            QuelmoText {
                                                text: deviceRow.modelData.platformLabel
                                                font: Theme.monoFont(10)
                                                color: Theme.textTertiary
                                            }
                                            Item { Layout.fillWidth: true }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // ---- links and account buttons ----
                Section {
                    Layout.topMargin: 16
                    Layout.bottomMargin: 16 + 24
                    spacing: 16
                    RowLayout {
                        spacing: 16
                        Repeater {
                            model: root.viewModel.links
                            delegate: QuelmoPressable {
                                required property var modelData
                                objectName: "link-" + modelData.title
                                implicitWidth: linkLabel.implicitWidth
                                implicitHeight: linkLabel.implicitHeight
                                cornerRadius: 2
                                Accessible.role: Accessible.Link
                                Accessible.name: modelData.title
                                onClicked: if (root.openUrl) root.openUrl(modelData.url)
                                HoverUnderline {}
                                Row {
                                    id: linkLabel
                                    spacing: 3
                                    Text {
                                        textFormat: Text.PlainText
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.title
                                        font: Theme.body14
                                        color: Theme.textSecondary
                                    }
                                    SymbolIcon {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 8; height: 8; size: 8
                                        name: "arrow.up.right"
                                        weight: Font.Medium
                                        color: Theme.textTertiary
                                    }
                                }
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        QuelmoSecondaryButton {
                            objectName: "signOutButton"
                            Layout.preferredWidth: 1 // half of the row each
                            text: "Sign Out"
                            isDestructive: true
                            onClicked: signOutAlert.open()
                        }
                        QuelmoSecondaryButton {
                            objectName: "deleteAccountButton"
                            Layout.preferredWidth: 1
                            text: root.viewModel.isDeleting ? "" : "Delete Account"
                            isDestructive: true
                            enabled: !root.viewModel.isDeleting
                            onClicked: deleteAlert.open()
                            QuelmoSpinner {
                                anchors.centerIn: parent
                                visible: root.viewModel.isDeleting
                                running: visible
                                implicitWidth: 18
                                implicitHeight: 18
                                color: Theme.danger
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- the avatar sheet ----
    QuelmoSheet {
        id: avatarSheet
        title: "Choose Avatar"
        width: 380
        padding: 24
        onOpened: root.showAvatarPicker = true
        onClosed: root.showAvatarPicker = false

        background: Rectangle {
            radius: 12
            color: Theme.background
            border.width: Theme.hairline(Screen.devicePixelRatio)
            border.color: Theme.borderStrong
        }

        contentItem: ColumnLayout {
            objectName: "avatarSheet"
            spacing: 16
            RowLayout {
                Layout.fillWidth: true
                QuelmoText {
                    heading: true
                    Layout.fillWidth: true
                    text: "Choose Avatar"
                    font: Theme.tracked(Theme.serif20, -0.3)
                    color: Theme.textPrimary
                }
                QuelmoPressable {
                    objectName: "closeAvatarSheet"
                    implicitWidth: 28
                    implicitHeight: 28
                    cornerRadius: 6
                    Accessible.name: "Close"
                    onClicked: avatarSheet.close()
                    Rectangle {
                        anchors.fill: parent
                        radius: 6
                        color: Theme.alpha(Theme.textPrimary, 0.06)
                    }
                    SymbolIcon {
                        anchors.centerIn: parent
                        width: 12; height: 12; size: 12
                        name: "xmark"
                        weight: Font.DemiBold
                        color: Theme.textTertiary
                    }
                }
            }
            AvatarPickerView {
                Layout.fillWidth: true
                columns: 5
                selectedAvatar: root.viewModel.selectedAvatar
                onPicked: avatar => root.viewModel.selectedAvatar = avatar
            }
            QuelmoPrimaryButton {
                objectName: "avatarDone"
                text: "Done"
                onClicked: {
                    avatarSheet.close()
                    root.viewModel.saveAvatar()
                }
            }
        }
    }

    SettingsAlert {
        id: renameAlert
        objectName: "renameAlert"
        title: "Rename Device"
        message: "Enter a new name for this device."
        placeholder: "Device name"
        confirmText: "Save"
        onTextChanged: if (visible) root.viewModel.deviceName = text
        onConfirmed: root.viewModel.renameDevice()
    }
    SettingsAlert {
        id: signOutAlert
        objectName: "signOutAlert"
        title: "Sign Out"
        message: "This will disable DNS protection and sign you out. Your partners will be notified."
        confirmText: "Sign Out"
        destructive: true
        onConfirmed: root.viewModel.signOut()
    }
    SettingsAlert {
        id: deleteAlert
        objectName: "deleteAlert"
        title: "Delete Account?"
        message: "This will permanently delete your account and all data. Your accountability partners will be notified. This cannot be undone."
        confirmText: "Delete"
        destructive: true
        onConfirmed: root.viewModel.deleteAccount()
    }

    // A name, an avatar or this computer's name saved, said as the page shows it.
    QuelmoMessage {
        objectName: "doneLine"
        spokenOnly: true
        text: root.viewModel ? root.viewModel.doneMessage : ""
    }
}
