import QtQuick

// The blocklist view model: its two lists, what its screen reads, and a record of the loads started.
QtObject {
    property var rules: []
    property var blockedServices: []
    property var userDevices: []
    property var ruleRows: null
    property var serviceRows: null
    property bool isLoading: false
    property string errorMessage: ""
    property string addRuleError: ""
    property bool lockdownEnabled: false
    property bool isTogglingLockdown: false
    property bool devicesLoaded: false
    property bool filterUpdateFailed: false
    property string thisDeviceId: ""
    property string loadFailureText: ""
    property var loads: []
    signal addRuleFinished(bool stored)
    function loadRules() { loads = loads.concat(["rules"]) }
    function loadServices() { loads = loads.concat(["services"]) }
    function loadLockdownState() { loads = loads.concat(["lockdown"]) }
    function loadDevices() { loads = loads.concat(["devices"]) }
    function reloadMissing() {}
    function clearAddRuleError() { addRuleError = "" }
}
