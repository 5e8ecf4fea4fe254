import QtQuick
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 300
    height: 200

    QuelmoPrimaryButton { id: primary; width: 200; text: "Continue" }
    QuelmoSecondaryButton { id: secondary; y: 60; width: 200; text: "Cancel"; isDestructive: true }
    QuelmoTextButton { id: textButton; y: 120; text: "skip" }

    TestCase {
        name: "Buttons"
        when: windowShown

        function test_pressShrinksAndReleaseRestores_data() {
            return [{ tag: "primary", button: primary }, { tag: "secondary", button: secondary },
                    { tag: "text", button: textButton }]
        }

        function test_pressShrinksAndReleaseRestores(data) {
            const button = data.button
            let clicks = 0
            const onClicked = () => { clicks += 1 }
            button.clicked.connect(onClicked)
            mousePress(button, button.width / 2, button.height / 2)
            verify(button.down)
            tryCompare(button, "scale", 0.96)
            mouseRelease(button, button.width / 2, button.height / 2)
            verify(!button.down)
            tryCompare(button, "scale", 1)
            compare(clicks, 1)
            button.clicked.disconnect(onClicked)
        }

        function test_colours() {
            compare(primary.fillColor, Theme.accentFill)
            primary.isDestructive = true
            compare(primary.fillColor, Theme.dangerFill)
            primary.isDestructive = false
            compare(secondary.resolvedColor, Theme.dangerText)
            secondary.color = Theme.info   // a given colour wins over destructive
            compare(secondary.resolvedColor, Theme.info)
            secondary.color = undefined
        }

        // A disabled button is faded and takes no clicks, hover or keys; a busy one shows the
        // spinner at full strength.
        function test_disabledLook_data() {
            return [{ tag: "enabled", enabled: true, busy: false, opacity: 1 },
                    { tag: "disabled", enabled: false, busy: false, opacity: Theme.disabledOpacity },
                    { tag: "busy", enabled: false, busy: true, opacity: 1 }]
        }

        function test_disabledLook(data) {
            primary.enabled = data.enabled
            primary.isBusy = data.busy
            compare(primary.opacity, data.opacity)
            compare(findChild(primary, "busySpinner").visible, data.busy)
            let clicks = 0
            const onClicked = () => { clicks += 1 }
            primary.clicked.connect(onClicked)
            mouseMove(primary, 10, 10)
            tryCompare(primary, "brightness", data.enabled ? -0.05 : 0)
            mouseClick(primary)
            primary.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(clicks, data.enabled ? 2 : 0)
            primary.clicked.disconnect(onClicked)
            mouseMove(root, 290, 190)
            primary.enabled = true
            primary.isBusy = false
        }

        function test_secondaryAndTextButtonsFadeWhenDisabled() {
            secondary.enabled = false
            textButton.enabled = false
            compare(secondary.opacity, Theme.disabledOpacity)
            compare(textButton.opacity, Theme.disabledOpacity)
            secondary.enabled = true
            textButton.enabled = true
            compare(secondary.opacity, 1)
        }

        function test_labelIsUpperCase() {
            compare(textButton.contentItem.text, "SKIP")
        }
    }
}
