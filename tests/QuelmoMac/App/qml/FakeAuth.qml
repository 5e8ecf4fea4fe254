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

    function beginBrowserSignIn(provider) {
        providers = providers.concat([provider])
        return "https://quelmo.example/login?provider=" + provider + "&state=s1"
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
