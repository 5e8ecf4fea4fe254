import QtQuick

// The session service as the views use it.
QtObject {
    property bool isAuthenticated: false
    property bool isLoading: false
    property bool onboardingComplete: true
    property string guestError: ""
    property int guestCalls: 0
    property int signOutCalls: 0
    property var providers: []

    signal operationFailed(string operation, string error)

    // Set to false to have the browser fail to open the sign-in page.
    property bool browserOpens: true
    property string manualSignInAddress: ""
    // Makes the sign-in page's state as long as the real one's.
    property string statePadding: ""

    // As the real service: each attempt clears the last address; the failure comes later.
    function openBrowserSignIn(provider) {
        providers = providers.concat([provider])
        const address = "https://quelmo.example/login?provider=" + provider + "&state=s" + providers.length + statePadding
        manualSignInAddress = ""
        if (!browserOpens)
            Qt.callLater(() => manualSignInAddress = address)
        return true
    }
    function startGuestSignIn() {
        guestCalls++
        if (guestError !== "")
            operationFailed("signInAsGuest", guestError)
        else
            isAuthenticated = true
    }
    function startSignOut() { signOutCalls++ }
}
