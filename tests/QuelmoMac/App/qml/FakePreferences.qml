import QtQuick

QtObject {
    property bool hasSeenIntro: false
    property string macAppearance: "system"
    readonly property var appearanceModes: ["system", "light", "dark"]
}
