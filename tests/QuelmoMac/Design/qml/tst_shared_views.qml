import QtQuick
import QtTest
import Quelmo.Design

Item {
    id: root
    width: 500
    height: 400

    ScheduleBadge { id: badge }
    ScheduleBadge { id: readOnlyBadge; y: 30; summary: "M-F 9A-5P"; readOnly: true; isActive: false }
    SignalSpy { id: taps; target: badge; signalName: "tapped" }
    SignalSpy { id: readOnlyTaps; target: readOnlyBadge; signalName: "tapped" }

    UserAvatarView { id: avatar; y: 60; initials: "AB"; size: 20 }
    // The owner keeps the choice; the picker shows it through a binding.
    QtObject { id: pickerOwner; property string avatar: "" }
    AvatarPickerView {
        id: picker
        y: 100
        width: 400
        selectedAvatar: pickerOwner.avatar
        onPicked: avatar => pickerOwner.avatar = avatar
    }
    SignalSpy { id: picks; target: picker; signalName: "picked" }

    SectionLabel { id: section; y: 320; text: "Partners" }

    // A page no browser could open, in the sheet that shows it.
    QuelmoSheet {
        id: addressSheet
        width: 300
        contentItem: Column {
            ManualAddressView { id: addressView; width: 300; address: "https://quelmo.example/privacy" }
            QuelmoTextButton { id: addressDone; text: "Done"; onClicked: addressSheet.close() }
        }
    }

    Component {
        id: emptyState
        EmptyStateView { width: 300; icon: "person.2"; headline: "No partners yet" }
    }

    TestCase {
        name: "SharedViews"
        when: windowShown

        // An open sheet would keep the pointer from the other views.
        function cleanup() {
            addressSheet.close()
            tryCompare(addressSheet, "visible", false)
        }

        function test_scheduleBadge() {
            compare(badge.badgeText, "ALWAYS")
            mouseClick(badge)
            compare(taps.count, 1)
            compare(readOnlyBadge.badgeText, "M-F 9A-5P")
            mouseClick(readOnlyBadge)
            compare(readOnlyTaps.count, 0)
            compare(readOnlyBadge.tint, Theme.textSecondary)
        }

        function test_avatarFallsBackToInitials() {
            avatar.avatarId = "owl"
            verify(avatar.hasFace)
            avatar.avatarId = "Owl"
            verify(!avatar.hasFace)
            avatar.avatarId = ""
            verify(!avatar.hasFace)
            avatar.avatarId = undefined
            verify(!avatar.hasFace)
            compare(avatar.dotSize, 8)   // never smaller than 8 points
        }

        function test_pickerSelectsAndNeverClears() {
            compare(picker.selectedAvatar, "")
            // The third face of the first row is the bear.
            const grid = picker.children[1]
            const bear = grid.children[2]
            mouseClick(bear)
            compare(pickerOwner.avatar, "bear")
            compare(picker.selectedAvatar, "bear")
            mouseClick(bear)
            compare(picker.selectedAvatar, "bear")
            compare(picks.count, 2)
            // A later change by the owner still shows after the picker was used.
            pickerOwner.avatar = "panda"
            compare(picker.selectedAvatar, "panda")
        }

        function test_emptyStateRisesIntoViewAfterAShortDelay() {
            const view = createTemporaryObject(emptyState, root)
            const column = view.children[0]
            compare(column.opacity, 0)
            compare(column.y, 48)
            tryCompare(view, "appeared", true)
            tryCompare(column, "opacity", 1)
            tryCompare(column, "y", 40)
        }

        // Tab goes from Copy to Done and back, passing over the address (the pointer selects it),
        // each with its ring; the sheet opened again says "Copy" for the same address.
        function test_addressSheet() {
            addressSheet.open()
            tryCompare(addressSheet, "opened", true)
            const copy = findChild(addressView, "copyAddressButton")
            compare(copy.text, "Copy")
            mouseClick(copy)
            compare(copy.text, "Copied")
            keyClick(Qt.Key_Tab)
            verify(addressDone.activeFocus)
            verify(findChild(addressDone, "focusRing").visible)
            keyClick(Qt.Key_Tab)
            verify(copy.activeFocus)
            verify(findChild(copy, "focusRing").visible)
            keyClick(Qt.Key_Backtab)
            verify(addressDone.activeFocus)
            keyClick(Qt.Key_Space)
            tryCompare(addressSheet, "visible", false)
            addressSheet.open()
            tryCompare(addressSheet, "opened", true)
            compare(copy.text, "Copy")
        }

        function test_sectionCountPillShowsOnlyAboveZero() {
            const pill = section.children[1]
            section.count = undefined
            verify(!pill.visible)
            section.count = 0
            verify(!pill.visible)
            section.count = -2
            verify(!pill.visible)
            section.count = 12345
            verify(pill.visible)
            compare(pill.children[0].text, "12345")
            compare(section.children[0].text, "PARTNERS")
        }
    }
}
