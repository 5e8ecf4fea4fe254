import QtQuick
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 200
    height: 100

    MacRefreshButton { id: alreadyLoading; isLoading: true }
    MacRefreshButton { id: button; x: 40 }
    SignalSpy { id: clicks; target: button; signalName: "clicked" }

    TestCase {
        name: "RefreshButton"
        when: windowShown

        function test_shownWhileLoadingStaysAtRest() {
            verify(!alreadyLoading.spinning)
            compare(alreadyLoading.iconRotation, 0)
        }

        function test_spinsOnlyWhenLoadingStarts() {
            verify(!button.spinning)
            button.isLoading = true
            verify(button.spinning)
            tryVerify(() => button.iconRotation > 0)
            button.isLoading = false
            verify(!button.spinning)
            tryCompare(button, "iconRotation", 0)
            // Each start turns from 0 again.
            button.isLoading = true
            verify(button.spinning)
            verify(button.iconRotation < 90)
            button.isLoading = false
        }

        function test_clicksRunWhileLoading() {
            button.isLoading = true
            mouseClick(button)
            button.isLoading = false
            mouseClick(button)
            compare(clicks.count, 2)
        }
    }
}
