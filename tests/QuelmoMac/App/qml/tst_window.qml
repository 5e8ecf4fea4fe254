import QtQuick
import QtTest
import Quelmo.App
import Quelmo.Shell

Item {
    id: top

    FakeAuth { id: auth }
    FakeManager { id: proxy }
    FakeManager { id: filter }
    FakeActivator { id: fakeActivator }
    FakePreferences { id: fakePreferences }
    QtObject {
        id: fakeApp
        property int launches: 0
        function startLaunchTask() { launches++ }
        function requestNotificationPermission() {}
        function openMainWindow() {}
        function quit() {}
    }
    Component {
        id: windowComponent
        QuelmoWindow {
            app: fakeApp
            authService: auth
            proxyManager: proxy
            contentFilterManager: filter
            activator: fakeActivator
            preferences: fakePreferences
            wordmark: "quelmo.example"
        }
    }

    TestCase {
        name: "QuelmoWindow"

        function test_fixedSizeLoadingThenGate() {
            auth.isLoading = true
            fakeApp.launches = 0
            const window = createTemporaryObject(windowComponent, top)
            compare(window.title, "Quelmo")
            compare(window.width, 800)
            compare(window.height, 560)
            compare(window.minimumWidth, window.maximumWidth)
            compare(window.minimumHeight, window.maximumHeight)

            // The loading view carries the launch task, started once.
            verify(findChild(window.contentItem, "loadingView"))
            compare(fakeApp.launches, 1)

            auth.isLoading = false
            verify(!findChild(window.contentItem, "loadingView"))
            verify(findChild(window.contentItem, "screen-intro"))
            compare(fakeApp.launches, 1)
        }
    }
}
