import QtQuick

// A protection manager as the views use it; for the DNS proxy also what protection amounts to.
QtObject {
    property bool isEnabled: false
    property bool isLoading: false
    property string protectionStatus: "off"
    property string notRunningReason: ""
    property int toggles: 0
    function toggle() { toggles++ }
}
