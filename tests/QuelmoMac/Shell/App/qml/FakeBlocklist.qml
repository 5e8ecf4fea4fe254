import QtQuick

// The blocklist view model: its two lists and a record of the loads started.
QtObject {
    property var rules: []
    property var blockedServices: []
    property var loads: []
    function loadRules() { loads = loads.concat(["rules"]) }
    function loadServices() { loads = loads.concat(["services"]) }
    function loadLockdownState() { loads = loads.concat(["lockdown"]) }
    function loadDevices() { loads = loads.concat(["devices"]) }
}
