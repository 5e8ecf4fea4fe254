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

    Component {
        id: emptyState
        EmptyStateView { width: 300; icon: "person.2"; headline: "No partners yet" }
    }

    TestCase {
        name: "SharedViews"
        when: windowShown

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
