import QtQuick
import QtQuick.Layouts
import Quelmo.Design

// Sign-in: a browser sign-in with Apple or Google on the service's web site, or a guest account.
// A browser sign-in ends outside this screen, when the page hands the application its callback.
// Escape cancels the wait for the browser, else goes back to the explainer.
FocusScope {
    id: root

    property var authService: null
    property string wordmark: ""
    property bool showBackButton: false
    // Starts with why the last session ended, when the backend ended it.
    property string errorMessage: authService && authService.sessionEndedMessage ? authService.sessionEndedMessage : ""
    property bool waitingForAuth: false

    signal back()

    // Named as the keyboard comes into it, whichever way the window came to it (a sign-out too).
    Accessible.role: Accessible.Pane
    Accessible.name: "Sign in"

    ScreenKeys.backAction: root.waitingForAuth ? cancelButton : backButton

    // With no browser to open the page, the wait goes on and shows its address to open by hand.
    readonly property string manualAddress: root.authService && root.authService.manualSignInAddress
                                            ? root.authService.manualSignInAddress : ""

    function openBrowserSignIn(provider, button) {
        if (root.authService.openBrowserSignIn(provider)) {
            root.lastProviderButton = button || null
            root.setWaiting(true)
        }
    }
    // The provider button that started the last wait: Cancel brings the keyboard back to it.
    property Item lastProviderButton: null
    // The block shown next takes the keyboard's focus when the screen had it (with the ring when
    // the keyboard had put it there), so Space and Return go on working.
    function setWaiting(waiting) {
        const focused = root.Window.activeFocusItem
        const hadFocus = root.activeFocus
        const ring = !!focused && focused.visualFocus === true
        root.waitingForAuth = waiting
        if (!hadFocus)
            return
        const target = waiting ? cancelButton : (root.lastProviderButton || appleButton)
        target.forceActiveFocus(ring ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }
    // A press starts its own sign-in; the service's failure text arrives on operationFailed.
    function continueAsGuest() { root.authService.startGuestSignIn() }

    Connections {
        target: root.authService
        function onOperationFailed(operation, error) {
            if (operation === "signInAsGuest") {
                root.errorMessage = error
            } else if (operation === "handleAuthCallback") {
                // The browser came back but the session could not be set: say so, offer the buttons.
                root.errorMessage = "Sign-in failed: " + error
                root.setWaiting(false)
            }
        }
    }

    component SignInButton: QuelmoPressable {
        id: button
        default property alias content: row.data
        Layout.fillWidth: true
        implicitHeight: 48
        cornerRadius: 8
        Rectangle {
            anchors.fill: parent
            radius: 8
            // Fixed colours: the provider buttons look the same in light and dark; on the light
            // appearance's white a grey outline shows where they are.
            color: button.hovered ? Qt.rgba(0.85, 0.85, 0.85, 1) : "white"
            border.width: Theme.dark ? 0 : 1
            border.color: Qt.rgba(0, 0, 0, 0.15)
            Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
        }
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 8
        }
    }

    QuelmoPressable {
        id: backButton
        objectName: "backButton"
        visible: root.showBackButton
        x: 20
        y: 20
        z: 1
        width: 20
        height: 20
        cornerRadius: 4
        Accessible.name: "Back"
        onClicked: root.back()
        SymbolIcon {
            anchors.centerIn: parent
            width: 16
            height: 16
            name: "chevron.left"
            size: 14
            weight: Font.Medium
            color: Theme.textSecondary
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(360, parent.width)
        spacing: 0

        GhostMascotView {
            objectName: "mascot"
            Layout.alignment: Qt.AlignHCenter
            isConnected: false
            isTransitioning: false
        }
        Item { implicitHeight: 16 }
        QuelmoText {
            heading: true
            Layout.alignment: Qt.AlignHCenter
            text: root.wordmark
            font: Theme.tracked(Theme.displayItalic48, -1.5)
            color: Theme.textPrimary
        }
        Item { implicitHeight: 8 }
        QuelmoText {
            Layout.alignment: Qt.AlignHCenter
            text: "Block distractions. Stay accountable."
            font: Theme.tracked(Theme.body16, -0.2)
            color: Theme.textSecondary
        }
        Item { implicitHeight: 40 }

        ColumnLayout {
            objectName: "waitingBlock"
            visible: root.waitingForAuth
            Layout.fillWidth: true
            spacing: 12
            QuelmoSpinner {
                objectName: "waitingSpinner"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 32
                implicitHeight: 32
                running: parent.visible
            }
            ManualAddressView {
                objectName: "manualSignIn"
                visible: root.manualAddress !== ""
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                address: root.manualAddress
                message: "No web browser could be opened. Open this address in a browser to sign in:"
                copyName: "Copy the sign-in address"
                maximumLines: 3
            }
            // The words only while waiting: said once the keyboard is on Cancel.
            QuelmoMessage {
                objectName: "waitingText"
                waitsForFocus: true
                Layout.alignment: Qt.AlignHCenter
                text: root.waitingForAuth ? "Waiting for sign-in..." : ""
                font: Theme.body14
                color: Theme.textSecondary
            }
            QuelmoTextButton {
                id: cancelButton
                objectName: "cancelButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Cancel"
                onClicked: root.setWaiting(false)
            }
        }

        ColumnLayout {
            objectName: "buttonBlock"
            visible: !root.waitingForAuth
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 8

            SignInButton {
                id: appleButton
                objectName: "appleButton"
                // The screen's first control has the keyboard when the screen is shown.
                focus: true
                Accessible.name: "Continue with Apple"
                onClicked: root.openBrowserSignIn("apple", this)
                SymbolIcon { implicitWidth: 18; implicitHeight: 18; name: "apple.logo"; size: 16; weight: Font.Medium; color: "black" }
                Text { text: "Continue with Apple"; font: Theme.systemFont(14, Font.DemiBold); color: "black" }
            }
            SignInButton {
                objectName: "googleButton"
                Accessible.name: "Continue with Google"
                onClicked: root.openBrowserSignIn("google", this)
                GoogleLogo { size: 16 }
                Text { text: "Continue with Google"; font: Theme.systemFont(14, Font.DemiBold); color: "black" }
            }
            QuelmoPressable {
                id: guest
                objectName: "setupPrimaryAction"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 4
                implicitWidth: guestText.implicitWidth
                implicitHeight: guestText.implicitHeight
                cornerRadius: 3
                Accessible.name: "Continue as Guest"
                onClicked: root.continueAsGuest()
                Text {
                    id: guestText
                    text: "Continue as Guest".toUpperCase()
                    font: Theme.tracked(Theme.systemFont(12, Font.Medium), 0.8)
                    color: guest.hovered ? Theme.textPrimary : Theme.textSecondary
                    Behavior on color { ColorAnimation { duration: Theme.hover.duration; easing.type: Theme.hover.easingType } }
                }
            }
            QuelmoMessage {
                objectName: "errorText"
                Layout.fillWidth: true
                text: root.errorMessage
                font: Theme.body14
                color: Theme.dangerText
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
