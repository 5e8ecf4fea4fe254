import QtQuick

// A protection manager as the views use it.
QtObject {
    property bool isEnabled: false
    property bool isLoading: false
    property int toggles: 0
    function toggle() { toggles++ }
}
