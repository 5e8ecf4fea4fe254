import QtQuick

// The protection setup step's view model.
QtObject {
    property bool isProvisioning: false
    property string errorMessage: ""
    property int runs: 0
    signal completed()
    function enableProtection() { runs++ }
}
