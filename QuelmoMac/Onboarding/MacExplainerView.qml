import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Onboarding

// The first-run explainer: three pages that show what the application does, each over a small
// demonstration that plays itself, then the data-consent page. Only "Continue" (or the keyboard:
// Right or Return forward, Left back) moves between pages; consenting on the last page emits
// continueRequested() once. It stores nothing: a person who quits part-way starts over.
FocusScope {
    id: root

    // The person consented on the last page; the window records that the intro was seen.
    signal continueRequested()

    property int step: 0
    property int totalSteps: 4
    // The clock the demonstrations run on; none means real time.
    property DemoClock clock: null
    readonly property Item currentPage: pages.currentItem

    function goToStep(index) {
        step = index
    }

    // The page transition and the dots move on one spring.
    readonly property var pageSpring: Motion.spring(0.5, 0.85)
    property bool consented: false

    function finish() {
        if (consented)
            return
        consented = true
        continueRequested()
    }

    Component.onCompleted: {
        forceActiveFocus()
        focusPage()
    }

    // The page on screen takes the keyboard on its main control (Continue, or the consent box),
    // so Space goes on at once; with the focus ring when a key brought the page.
    function focusPage() {
        const page = pages.currentItem
        if (page && page.primaryControl && root.activeFocus)
            page.primaryControl.forceActiveFocus(KeyboardFocus.reason())
    }

    Keys.onPressed: event => {
        const page = pages.currentItem
        if (!page || event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
            return
        if (event.key === Qt.Key_Right || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (page.goForward)
                page.goForward()
            event.accepted = true
        } else if (event.key === Qt.Key_Left) {
            if (page.goBackward)
                page.goBackward()
            event.accepted = true
        }
    }

    onStepChanged: pages.show(step)

    function pageFor(index) {
        switch (index) {
        case 0: return blockingPage
        case 1: return alwaysOnPage
        case 2: return accountabilityPage
        case 3: return consentPage
        default: return emptyPage
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    StackView {
        id: pages
        anchors.fill: parent

        // The page index on screen; -1 until the first page is there.
        property int shownStep: -1
        function show(index) {
            if (shownStep === -1 || index === shownStep)
                return
            shownStep = index
            replace(root.pageFor(index))
            root.focusPage()
        }
        Component.onCompleted: {
            shownStep = root.step
            push(root.pageFor(root.step), {}, StackView.Immediate)
            root.focusPage()
        }

        replaceEnter: Transition {
            ParallelAnimation {
                NumberAnimation {
                    property: "x"; from: 30; to: 0
                    duration: root.pageSpring.duration; easing.type: root.pageSpring.type; easing.overshoot: root.pageSpring.overshoot
                }
                NumberAnimation {
                    property: "opacity"; from: 0; to: 1
                    duration: root.pageSpring.duration; easing.type: Easing.OutCubic
                }
            }
        }
        replaceExit: Transition {
            ParallelAnimation {
                NumberAnimation {
                    property: "x"; from: 0; to: -30
                    duration: root.pageSpring.duration; easing.type: root.pageSpring.type; easing.overshoot: root.pageSpring.overshoot
                }
                NumberAnimation {
                    property: "opacity"; from: 1; to: 0
                    duration: root.pageSpring.duration; easing.type: Easing.OutCubic
                }
            }
        }
    }

    // Where the person is: one dot per page, the current one in the accent. Not clickable.
    Row {
        objectName: "pageDots"
        Accessible.role: Accessible.StaticText
        Accessible.name: qsTr("Page %1 of %2").arg(root.step + 1).arg(root.totalSteps)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        spacing: 8
        Repeater {
            model: root.totalSteps
            Rectangle {
                required property int index
                width: 6
                height: 6
                radius: 3
                color: index === root.step ? Theme.accent : Theme.alpha(Theme.textPrimary, 0.15)
                Behavior on color {
                    ColorAnimation { duration: root.pageSpring.duration; easing.type: Easing.OutCubic }
                }
            }
        }
    }

    Component {
        id: blockingPage
        MacOnboardingScreen {
            objectName: "page-0"
            animation: Component { DNSBlockingDemo { clock: root.clock; cornerRadius: 16 } }
            headline: "Content Blocking"
            subtitle: "Harmful sites and content are automatically blocked before they can load on your device."
            onContinueRequested: root.goToStep(1)
        }
    }
    Component {
        id: alwaysOnPage
        MacOnboardingScreen {
            objectName: "page-1"
            animation: Component { ProtectionToggleDemo { clock: root.clock; cornerRadius: 16 } }
            headline: "Always On"
            subtitle: "Protection runs 24/7 in the background. If it's ever turned off, your partner knows right away."
            hasBack: true
            onContinueRequested: root.goToStep(2)
            onBack: root.goToStep(0)
        }
    }
    Component {
        id: accountabilityPage
        MacOnboardingScreen {
            objectName: "page-2"
            animation: Component { PartnerMonitorDemo { clock: root.clock; cornerRadius: 16 } }
            headline: "Accountability"
            subtitle: "Share your protection status with someone you trust to keep you on track."
            hasBack: true
            onContinueRequested: root.goToStep(3)
            onBack: root.goToStep(1)
        }
    }
    Component {
        id: consentPage
        MacDataConsentStep {
            objectName: "page-3"
            onConsent: root.finish()
            onBack: root.goToStep(2)
        }
    }
    Component {
        id: emptyPage
        Item { objectName: "page-none" }
    }

    // The chrome-less chevron in the top-left corner of every page but the first. Declared
    // before the page's content, so Tab reaches it first; drawn above it.
    component BackButton: T.AbstractButton {
        objectName: "backButton"
        x: 20
        y: 20
        z: 1
        implicitWidth: icon.implicitWidth
        implicitHeight: icon.implicitHeight
        focusPolicy: Qt.TabFocus
        Accessible.name: qsTr("Back")
        contentItem: SymbolIcon {
            id: icon
            name: "chevron.left"
            size: 14
            weight: Font.Medium
            color: Theme.textSecondary
        }
        FocusRing { cornerRadius: 2 }
    }

    // One element of a page's staged entrance: after `delay` ms it fades in and rises 12 into place.
    component Rise: SequentialAnimation {
        id: rise
        property Item owner
        property string element
        property int delay
        PauseAnimation { duration: rise.delay }
        ParallelAnimation {
            NumberAnimation { target: rise.owner; property: rise.element + "Opacity"; to: 1; duration: 400; easing.type: Easing.OutQuad }
            NumberAnimation { target: rise.owner; property: rise.element + "Offset"; to: 0; duration: 400; easing.type: Easing.OutQuad }
        }
    }

    component ContinueButton: QuelmoPrimaryButton {
        objectName: "setupPrimaryAction"
        Layout.alignment: Qt.AlignHCenter
        Layout.fillWidth: true
        Layout.maximumWidth: 320
        Layout.bottomMargin: 44
        text: "Continue"
        // Tab reaches it; Return on another focused control presses that control.
        focusPolicy: Qt.TabFocus
    }

    // One explainer page: a demonstration card over a headline and a subtitle, which rise into
    // place one after the other each time the page is shown.
    component MacOnboardingScreen: Item {
        id: page

        property Component animation
        property string headline
        property string subtitle
        property bool hasBack: false
        readonly property Item primaryControl: continueButton
        property real headlineOpacity: 0
        property real headlineOffset: 12
        property real subtitleOpacity: 0
        property real subtitleOffset: 12
        property real buttonOpacity: 0
        property real buttonOffset: 12

        // Each page is a new panel around the same Continue: a screen reader says its words when
        // the keyboard comes to it.
        Accessible.role: Accessible.Pane
        Accessible.name: headline + ". " + subtitle

        signal continueRequested()
        signal back()

        function goForward() { continueRequested() }
        function goBackward() { if (hasBack) back() }

        Component.onCompleted: entrance.start()

        BackButton {
            visible: page.hasBack
            onClicked: page.back()
        }

        ParallelAnimation {
            id: entrance
            Rise { owner: page; element: "headline"; delay: 150 }
            Rise { owner: page; element: "subtitle"; delay: 250 }
            Rise { owner: page; element: "button"; delay: 400 }
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            Item { Layout.fillHeight: true }
            Rectangle {
                objectName: "demoCard"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 280
                Layout.preferredHeight: 220
                Layout.bottomMargin: 24
                radius: 16
                color: "transparent"

                CardShadow {
                    id: shadow
                    anchors.fill: parent
                    anchors.margins: -margin
                    color: Qt.rgba(0, 0, 0, 0.2)
                    // The shadow is the card's: it fades with the demonstration.
                    opacity: demo.item && demo.item.contentOpacity !== undefined ? demo.item.contentOpacity : 1
                    radius: 20
                    cornerRadius: 16
                    offsetY: 8
                }
                Item {
                    id: cardClip
                    anchors.fill: parent
                    clip: true
                    Loader {
                        id: demo
                        objectName: "demo"
                        anchors.fill: parent
                        sourceComponent: page.animation
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 16
                    color: "transparent"
                    border.width: Theme.hairline(Screen.devicePixelRatio)
                    border.color: Theme.alpha(Theme.textPrimary, 0.1)
                }
            }
            QuelmoText {
                heading: true
                objectName: "headline"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                text: page.headline
                font: Theme.tracked(Theme.displayItalic36, -1)
                color: Theme.textPrimary
                opacity: page.headlineOpacity
                transform: Translate { y: page.headlineOffset }
            }
            QuelmoText {
                objectName: "subtitle"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 340
                Layout.preferredWidth: Math.min(implicitWidth, 340)
                text: page.subtitle
                font: Theme.tracked(Theme.body16, -0.2)
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                lineHeightMode: Text.FixedHeight
                lineHeight: subtitleMetrics.height + 4
                opacity: page.subtitleOpacity
                transform: Translate { y: page.subtitleOffset }
                FontMetrics { id: subtitleMetrics; font: Theme.body16 }
            }
            Item { Layout.fillHeight: true }
            ContinueButton {
                id: continueButton
                opacity: page.buttonOpacity
                transform: Translate { y: page.buttonOffset }
                onClicked: page.continueRequested()
            }
        }
    }

    // The last page: what is kept, and the box to tick before going on.
    component MacDataConsentStep: Item {
        id: consentStep

        property bool hasConsented: false
        readonly property Item primaryControl: consentBox
        // A panel named by its title, said when the keyboard comes to it.
        Accessible.role: Accessible.Pane
        Accessible.name: consentTitle.text
        property real contentOpacity: 0
        property real contentOffset: 16
        property real footerOpacity: 0

        signal consent()
        signal back()

        function goForward() { if (hasConsented) consent() }
        function goBackward() { back() }

        Component.onCompleted: entrance.start()

        BackButton { onClicked: consentStep.back() }

        ParallelAnimation {
            id: entrance
            SequentialAnimation {
                PauseAnimation { duration: 100 }
                ParallelAnimation {
                    NumberAnimation { target: consentStep; property: "contentOpacity"; to: 1; duration: 500; easing.type: Easing.OutQuad }
                    NumberAnimation { target: consentStep; property: "contentOffset"; to: 0; duration: 500; easing.type: Easing.OutQuad }
                }
            }
            SequentialAnimation {
                PauseAnimation { duration: 400 }
                NumberAnimation { target: consentStep; property: "footerOpacity"; to: 1; duration: 400; easing.type: Easing.OutQuad }
            }
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            Item { Layout.fillHeight: true }
            ColumnLayout {
                objectName: "consentContent"
                Layout.alignment: Qt.AlignHCenter
                spacing: 24
                opacity: consentStep.contentOpacity
                transform: Translate { y: consentStep.contentOffset }

                GradientSymbol {
                    Layout.alignment: Qt.AlignHCenter
                    name: "lock.shield.fill"
                    size: 52
                    weight: Font.Thin
                    color: Theme.accent
                    bottomColor: Theme.alpha(Theme.accent, 0.6)
                }
                ColumnLayout {
                    spacing: 8
                    QuelmoText {
                        id: consentTitle
                        heading: true
                        Layout.alignment: Qt.AlignHCenter
                        text: "Your privacy is built in."
                        font: Theme.tracked(Theme.displayItalic36, -1)
                        color: Theme.textPrimary
                    }
                    QuelmoText {
                        Layout.alignment: Qt.AlignHCenter
                        text: "quelmo stores only what's needed to keep you\naccountable. We never see your browsing history."
                        font: Theme.tracked(Theme.body16, -0.2)
                        color: Theme.textSecondary
                        horizontalAlignment: Text.AlignHCenter
                        lineHeightMode: Text.FixedHeight
                        lineHeight: consentMetrics.height + 4
                        FontMetrics { id: consentMetrics; font: Theme.body16 }
                    }
                }
            }
            Item { Layout.fillHeight: true }

            ColumnLayout {
                objectName: "consentFooter"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 380
                Layout.fillWidth: true
                Layout.bottomMargin: 44
                spacing: 12
                opacity: consentStep.footerOpacity

                // The whole row is the box: a click anywhere on it ticks or unticks it. The two
                // accent words are not links.
                T.AbstractButton {
                    id: consentBox
                    objectName: "consentBox"
                    Layout.alignment: Qt.AlignHCenter
                    checkable: true
                    checked: consentStep.hasConsented
                    onToggled: consentStep.hasConsented = checked
                    // Space ticks it; Return goes on, as on the pages before.
                    ScreenKeys.returnPresses: false
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: "I agree to the Privacy Policy and Terms"
                    implicitWidth: boxRow.implicitWidth
                    implicitHeight: boxRow.implicitHeight
                    contentItem: Item {}

                    Row {
                        id: boxRow
                        spacing: 10
                        Item {
                            objectName: "consentIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            SymbolIcon {
                                anchors.centerIn: parent
                                visible: consentStep.hasConsented
                                name: "checkmark.circle.fill"
                                size: 16
                                color: Theme.accent
                            }
                            // The empty box: a thin ring the size of the filled one.
                            Rectangle {
                                anchors.centerIn: parent
                                visible: !consentStep.hasConsented
                                width: 13.5
                                height: 13.5
                                radius: width / 2
                                color: "transparent"
                                border.width: 1.2
                                border.color: Theme.textTertiary
                            }
                        }
                        Text {
                            id: sentence
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.StyledText
                            font: Theme.body14
                            color: Theme.textSecondary
                            readonly property string accent: Theme.accentText.toString()
                            text: "I agree to the<font color=\"" + accent + "\">&nbsp;Privacy Policy&nbsp;</font>and<font color=\""
                                  + accent + "\">&nbsp;Terms</font>"
                        }
                    }
                    FocusRing { offset: 4; cornerRadius: 2 }
                }

                ContinueButton {
                    Layout.bottomMargin: 0
                    enabled: consentStep.hasConsented
                    opacity: consentStep.hasConsented ? 1 : 0.4
                    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
                    onClicked: consentStep.consent()
                }
            }
        }
    }
}
