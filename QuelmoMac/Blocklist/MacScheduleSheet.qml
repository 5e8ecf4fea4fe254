import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Quelmo.Design
import Quelmo.Blocklist

// When one blocklist entry blocks: always, or on chosen days between two times of day in a time
// zone. It edits its own copy and hands the result back through `save` (null for always) before
// it closes; Cancel and Escape hand back nothing.
QuelmoSheet {
    id: sheet

    // The domain or service whose schedule this is.
    property string entryName
    property string faviconUrl
    // The stored schedule's JSON form as a map, or null.
    property var currentSchedule: null

    signal save(var schedule)

    property string scheduleType: "always"
    property var selectedDays: []
    property int startHour: 9
    property int startMinute: 0
    property int endHour: 17
    property int endMinute: 0
    property string selectedTimezone: ""

    readonly property var dayLabels: ["S", "M", "T", "W", "T", "F", "S"]
    readonly property var presets: [
        { label: "WEEKDAYS", days: [1, 2, 3, 4, 5] },
        { label: "WEEKENDS", days: [0, 6] },
        { label: "DAILY", days: [0, 1, 2, 3, 4, 5, 6] }
    ]
    readonly property bool canSave: scheduleType === "always" || selectedDays.length > 0

    function sameDays(a, b) {
        if (a.length !== b.length)
            return false
        const sorted = a.slice().sort((x, y) => x - y)
        return sorted.every((day, i) => day === b[i])
    }
    function toggleDay(day) {
        const next = selectedDays.slice()
        const at = next.indexOf(day)
        if (at >= 0)
            next.splice(at, 1)
        else
            next.push(day)
        selectedDays = next
    }
    function applyPreset(days) {
        selectedDays = sameDays(selectedDays, days) ? [] : days.slice()
    }
    function saveSchedule() {
        if (scheduleType === "scheduled") {
            save({
                type: "scheduled",
                days: selectedDays.slice().sort((x, y) => x - y),
                startTime: Blocklist.timeText(startHour, startMinute),
                endTime: Blocklist.timeText(endHour, endMinute),
                timezone: selectedTimezone
            })
        } else {
            save(null)
        }
        close()
    }

    // Every presentation starts again from the stored schedule, whatever its type, and with the
    // keyboard on the choice made, the one Tab stop of the two: a Return at once must not save,
    // nor a Space switch a scheduled entry to always.
    onAboutToShow: {
        const stored = currentSchedule
        scheduleType = stored ? stored.type : "always"
        const chosen = scheduleType === "scheduled" ? scheduledChoice : alwaysChoice
        chosen.focus = true
        const days = []
        for (const day of (stored ? stored.days : []))
            if (days.indexOf(day) < 0)
                days.push(day)
        selectedDays = days
        const start = Blocklist.parseTime(stored ? stored.startTime : "09:00")
        const end = Blocklist.parseTime(stored ? stored.endTime : "17:00")
        startHour = start.hour
        startMinute = start.minute
        endHour = end.hour
        endMinute = end.minute
        selectedTimezone = Blocklist.timeZoneId(stored)
    }

    title: entryName
    summary: "Set when this block is active."
    width: 380

    // One of the two segments: said as a radio button, selected when chosen.
    component ChoiceButton: QuelmoPressable {
        id: choice
        property string label
        property bool chosen
        signal chosenClicked()
        Layout.fillWidth: true
        implicitHeight: choiceText.implicitHeight + 16
        cornerRadius: 0
        checkable: true
        autoExclusive: true
        showsChecked: chosen
        Accessible.name: label
        onClicked: chosenClicked()
        Rectangle {
            anchors.fill: parent
            color: choice.chosen ? Theme.accentFill : Theme.background
            border.width: choice.chosen ? 0 : 1
            border.color: Theme.borderStrong
        }
        Text {
            id: choiceText
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: choice.label
            font: Theme.tracked(Theme.monoFont(11, Font.DemiBold), 1.0)
            color: choice.chosen ? "white" : Theme.textSecondary
        }
    }

    contentItem: ColumnLayout {
        spacing: 0

        ColumnLayout {
            Layout.margins: 20
            spacing: 0

            RowLayout {
                spacing: 7
                CachedAsyncImage {
                    objectName: "sheetIcon"
                    visible: /^https?:\/\/[^\s]+$/.test(sheet.faviconUrl)
                    implicitWidth: 16
                    implicitHeight: 16
                    url: visible ? sheet.faviconUrl : ""
                    cornerRadius: 3
                    placeholder: Component {
                        Rectangle {
                            width: 16
                            height: 16
                            radius: 3
                            color: Theme.alpha(Theme.textPrimary, 0.08)
                        }
                    }
                }
                MiddleElidedText {
                    objectName: "sheetTitle"
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Heading
                    fullText: sheet.entryName
                    font: Theme.tracked(Theme.body16Medium, -0.2)
                    color: Theme.textPrimary
                }
            }
            QuelmoText {
                Layout.topMargin: 3
                text: "Set when this block is active."
                font: Theme.systemFont(12)
                color: Theme.textSecondary
            }

            RowLayout {
                Layout.topMargin: 14
                Layout.fillWidth: true
                spacing: 0
                ChoiceButton {
                    id: alwaysChoice
                    objectName: "alwaysChoice"
                    label: "ALWAYS"
                    chosen: sheet.scheduleType === "always"
                    onChosenClicked: sheet.scheduleType = "always"
                }
                ChoiceButton {
                    id: scheduledChoice
                    objectName: "scheduledChoice"
                    label: "SCHEDULED"
                    chosen: sheet.scheduleType === "scheduled"
                    onChosenClicked: sheet.scheduleType = "scheduled"
                }
            }
            QuelmoText {
                Layout.topMargin: 8
                text: sheet.scheduleType === "scheduled" ? "Blocked only during the hours and days you choose."
                                                         : "Blocked at all times, on all days."
                font: Theme.systemFont(11)
                color: Theme.textTertiary
            }

            Rectangle {
                id: box
                objectName: "scheduleBox"
                Layout.fillWidth: true
                Layout.topMargin: sheet.scheduleType === "scheduled" ? 12 : 0
                visible: sheet.scheduleType === "scheduled"
                implicitHeight: boxContent.implicitHeight + 28
                color: Theme.surface
                border.width: Theme.hairline(Screen.devicePixelRatio)
                border.color: Theme.borderStrong
                opacity: visible ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }

                // SAVE SCHEDULE greys out without a day, out of the Tab order: said as it does.
                QuelmoMessage {
                    objectName: "noDayMessage"
                    spokenOnly: true
                    text: sheet.canSave ? "" : "Choose at least one day to save the schedule."
                }

                ColumnLayout {
                    id: boxContent
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 0

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        QuelmoText {
                            text: "DAYS"
                            font: Theme.tracked(Theme.mono11Medium, 1.2)
                            color: Theme.textTertiary
                        }
                        Item { Layout.fillWidth: true }
                        Row {
                            spacing: 12
                            Repeater {
                                model: sheet.presets
                                delegate: QuelmoPressable {
                                    id: preset
                                    required property var modelData
                                    objectName: "preset-" + modelData.label
                                    readonly property bool active: sheet.sameDays(sheet.selectedDays, modelData.days)
                                    implicitWidth: presetText.implicitWidth
                                    implicitHeight: presetText.implicitHeight
                                    cornerRadius: 2
                                    // On while its days are the chosen ones.
                                    checkable: true
                                    showsChecked: preset.active
                                    Accessible.name: modelData.label
                                    onClicked: sheet.applyPreset(modelData.days)
                                    Text {
                                        id: presetText
                                        textFormat: Text.PlainText
                                        text: preset.modelData.label
                                        font: Theme.tracked(Theme.monoFont(9, Font.Medium), 0.8)
                                        color: preset.active ? Theme.accentText : Theme.textTertiary
                                    }
                                }
                            }
                        }
                    }

                    Row {
                        Layout.topMargin: 8
                        spacing: 6
                        Repeater {
                            model: 7
                            delegate: QuelmoPressable {
                                id: day
                                required property int index
                                readonly property bool selected: sheet.selectedDays.indexOf(index) >= 0
                                objectName: "day-" + index
                                width: 28
                                height: 28
                                cornerRadius: 0
                                Accessible.name: Qt.locale().dayName(index)
                                checkable: true
                                showsChecked: selected
                                onClicked: sheet.toggleDay(index)
                                Rectangle {
                                    anchors.fill: parent
                                    color: day.selected ? Theme.accentFill : "transparent"
                                    border.width: 1
                                    border.color: day.selected ? "transparent" : Theme.borderStrong
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.centerIn: parent
                                    text: sheet.dayLabels[day.index]
                                    font: Theme.monoFont(11, Font.DemiBold)
                                    color: day.selected ? "white" : Theme.textSecondary
                                }
                            }
                        }
                    }

                    RowLayout {
                        Layout.topMargin: 12
                        spacing: 20
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            spacing: 4
                            QuelmoText {
                                text: "FROM"
                                font: Theme.tracked(Theme.mono11Medium, 1.2)
                                color: Theme.textTertiary
                            }
                            TimeField {
                                objectName: "fromField"
                                label: "From"
                                hour: sheet.startHour
                                minute: sheet.startMinute
                                onEdited: (hour, minute) => {
                                    sheet.startHour = hour
                                    sheet.startMinute = minute
                                }
                            }
                        }
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            spacing: 4
                            QuelmoText {
                                text: "UNTIL"
                                font: Theme.tracked(Theme.mono11Medium, 1.2)
                                color: Theme.textTertiary
                            }
                            TimeField {
                                objectName: "untilField"
                                label: "Until"
                                hour: sheet.endHour
                                minute: sheet.endMinute
                                onEdited: (hour, minute) => {
                                    sheet.endHour = hour
                                    sheet.endMinute = minute
                                }
                            }
                        }
                        Item { Layout.fillWidth: true }
                    }

                    RowLayout {
                        Layout.topMargin: 10
                        spacing: 4
                        SymbolIcon {
                            width: 10
                            height: 10
                            name: "globe"
                            size: 9
                            color: Theme.textTertiary
                        }
                        QuelmoPressable {
                            objectName: "zoneMenuButton"
                            implicitWidth: zoneLabel.implicitWidth
                            implicitHeight: zoneLabel.implicitHeight
                            cornerRadius: 2
                            Accessible.name: "Time zone " + Blocklist.timeZoneLabel(sheet.selectedTimezone)
                            onClicked: zoneMenu.open()
                            Row {
                                id: zoneLabel
                                spacing: 3
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "zoneLabel"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: Blocklist.timeZoneLabel(sheet.selectedTimezone)
                                    font: Theme.mono10
                                    color: Theme.textTertiary
                                }
                                SymbolIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 8
                                    height: 8
                                    name: "chevron.up.chevron.down"
                                    size: 7
                                    weight: Font.DemiBold
                                    color: Theme.alpha(Theme.textTertiary, 0.6)
                                }
                            }
                            T.Popup {
                                id: zoneMenu
                                objectName: "zoneMenu"
                                y: parent.height + 4
                                width: 240
                                height: Math.min(zones.contentHeight + 8, 260)
                                padding: 4
                                // Moved (and shortened) to stay inside the window, so every zone
                                // the keys reach can be seen.
                                margins: 8
                                focus: true
                                Component.onCompleted: contentItem.parent.Accessible.name = "Time zone"
                                onAboutToShow: {
                                    zones.typed = ""
                                    zones.currentIndex = Blocklist.timeZoneChoices.findIndex(zone => zone.id === sheet.selectedTimezone)
                                    zones.forceActiveFocus()
                                }
                                onOpened: zones.positionViewAtIndex(zones.currentIndex, ListView.Contain)
                                function choose(id) {
                                    sheet.selectedTimezone = id
                                    zoneMenu.close()
                                }
                                background: Rectangle {
                                    color: Theme.backgroundAlt
                                    radius: 6
                                    border.width: Theme.hairline(Screen.devicePixelRatio)
                                    border.color: Theme.borderStrong
                                }
                                contentItem: ListView {
                                    id: zones
                                    clip: true
                                    Accessible.role: Accessible.List
                                    Accessible.name: "Time zone"
                                    model: Blocklist.timeZoneChoices
                                    boundsBehavior: Flickable.StopAtBounds
                                    ScrollBar.vertical: ScrollBar {}
                                    // Up and Down walk the zones, Home and End go to the first and
                                    // the last, typed letters to the next zone whose name begins
                                    // with them; Return or Space takes one. The zone they reach is
                                    // always in sight.
                                    keyNavigationEnabled: true
                                    onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
                                    // Letters typed one after another, until a pause.
                                    property string typed: ""
                                    Timer {
                                        id: typingPause
                                        interval: 1000
                                        onTriggered: zones.typed = ""
                                    }
                                    function typeAhead(letter) {
                                        const again = zones.typed === letter
                                        zones.typed = again ? letter : zones.typed + letter
                                        typingPause.restart()
                                        const prefix = zones.typed.toLocaleLowerCase()
                                        // The same letter again moves on to the next zone with it.
                                        const start = again || zones.typed.length === 1 ? zones.currentIndex + 1 : zones.currentIndex
                                        const choices = Blocklist.timeZoneChoices
                                        for (let i = 0; i < choices.length; ++i) {
                                            const at = (start + i) % choices.length
                                            if (choices[at].label.toLocaleLowerCase().startsWith(prefix)) {
                                                zones.currentIndex = at
                                                return
                                            }
                                        }
                                    }
                                    Keys.onPressed: event => {
                                        if (event.key === Qt.Key_Home) {
                                            currentIndex = 0
                                        } else if (event.key === Qt.Key_End) {
                                            currentIndex = count - 1
                                        } else if (/^[^\s\x00-\x1f\x7f]$/.test(event.text)
                                                   && !(event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))) {
                                            typeAhead(event.text)
                                        } else {
                                            return
                                        }
                                        event.accepted = true
                                    }
                                    Keys.onReturnPressed: if (currentItem) zoneMenu.choose(currentItem.modelData.id)
                                    Keys.onEnterPressed: if (currentItem) zoneMenu.choose(currentItem.modelData.id)
                                    Keys.onSpacePressed: if (currentItem) zoneMenu.choose(currentItem.modelData.id)
                                    delegate: Item {
                                        id: zoneRow
                                        required property var modelData
                                        objectName: "zone-" + modelData.id
                                        width: ListView.view.width
                                        Accessible.role: Accessible.ListItem
                                        Accessible.name: modelData.label
                                        Accessible.selected: ListView.isCurrentItem
                                        height: 22
                                        Rectangle {
                                            anchors.fill: parent
                                            radius: 4
                                            color: zoneHover.hovered || (zoneRow.ListView.isCurrentItem && zones.activeFocus)
                                                   ? Theme.alpha(Theme.accent, 0.12) : "transparent"
                                        }
                                        HoverHandler { id: zoneHover }
                                        Text {
                                            textFormat: Text.PlainText
                                            anchors.left: parent.left
                                            anchors.leftMargin: 8
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: modelData.label
                                            font: Theme.mono10
                                            color: Theme.textPrimary
                                        }
                                        SymbolIcon {
                                            anchors.right: parent.right
                                            anchors.rightMargin: 8
                                            anchors.verticalCenter: parent.verticalCenter
                                            visible: modelData.id === sheet.selectedTimezone
                                            width: 10
                                            height: 10
                                            name: "checkmark"
                                            size: 9
                                            color: Theme.accent
                                        }
                                        MouseArea {
                                            anchors.fill: parent
                                            onClicked: zoneMenu.choose(modelData.id)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            RowLayout {
                Layout.topMargin: 16
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                QuelmoPressable {
                    objectName: "scheduleCancel"
                    implicitWidth: cancelText.implicitWidth
                    implicitHeight: cancelText.implicitHeight
                    cornerRadius: 2
                    Accessible.name: "Cancel"
                    onClicked: sheet.close()
                    Text {
                        id: cancelText
                        textFormat: Text.PlainText
                        text: "Cancel"
                        font: Theme.systemFont(12, Font.Medium)
                        color: Theme.textSecondary
                    }
                }
                QuelmoPressable {
                    objectName: "saveButton"
                    implicitWidth: saveText.implicitWidth + 28
                    implicitHeight: saveText.implicitHeight + 14
                    cornerRadius: 0
                    opacity: sheet.canSave ? 1 : 0.4
                    enabled: sheet.canSave
                    Accessible.name: saveText.text
                    onClicked: sheet.saveSchedule()
                    Rectangle {
                        anchors.fill: parent
                        color: Theme.accentFill
                    }
                    Text {
                        id: saveText
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: sheet.scheduleType === "scheduled" ? "SAVE SCHEDULE" : "SET TO ALWAYS"
                        font: Theme.tracked(Theme.monoFont(11, Font.DemiBold), 0.8)
                        color: "white"
                    }
                }
            }
        }
    }
}
