import QtQuick
import QtTest
import Quelmo.Design
import Quelmo.Partners

// The partner card: its trailing badge or chevron, its dot and status line, and the pulse that
// follows the partner's protection.
Item {
    id: testRoot
    width: 400
    height: 80

    property var summary: undefined
    property var display: ({ name: "Ann Lee", initials: "AL", status: "active" })

    Loader {
        id: loader
        width: 400
        active: false
        sourceComponent: MacPartnerCard { display: testRoot.display; summary: testRoot.summary }
    }
    readonly property var card: loader.item

    TestCase {
        name: "MacPartnerCard"
        when: windowShown

        function child(name) { return findChild(testRoot.card, name) }
        function init() {
            testRoot.summary = undefined
            testRoot.display = { name: "Ann Lee", initials: "AL", status: "active" }
            loader.active = false
            loader.active = true
        }

        function test_withoutSummary() {
            verify(!child("cardStatsLine").visible)
            verify(child("cardChevron").visible)
            verify(!child("notificationsOffBadge").visible)
            compare(child("cardAvatar").isActive, true)
            testRoot.display = { name: "Bo", initials: "BO", status: "pending" }
            compare(child("cardAvatar").isActive, false)
        }

        function test_notificationsOffReplacesTheChevron_data() {
            return [ { tag: "protected", isProtected: true }, { tag: "unprotected", isProtected: false } ]
        }
        function test_notificationsOffReplacesTheChevron(data) {
            testRoot.summary = { isProtected: data.isProtected, notificationsEnabled: false, activeRuleCount: 1, activeServiceCount: 0 }
            verify(child("notificationsOffBadge").visible)
            verify(!child("cardChevron").visible)
            compare(child("cardAvatar").isActive, data.isProtected)
        }

        function test_statusLineWithoutFlame() {
            testRoot.summary = { isProtected: true, protectionSince: new Date(Date.now() - 3661 * 1000), activeRuleCount: 3,
                            activeServiceCount: 1, notificationsEnabled: true }
            compare(findChild(child("cardStatsLine"), "statsTime").text, "1H 1 MIN")
            // Said in words, each fact once.
            compare(testRoot.card.spokenText, "Ann Lee, protected for 1 hour 1 minute, 3 rules, 1 service")
            testRoot.summary = { isProtected: true, activeRuleCount: 3, activeServiceCount: 1, notificationsEnabled: true }
            verify(!findChild(child("cardStatsLine"), "statsTime").visible)
            compare(testRoot.card.spokenText, "Ann Lee, protected, 3 rules, 1 service")
        }

        function test_pulseFollowsProtection() {
            compare(testRoot.card.pulseScale, 1.0)
            testRoot.summary = { isProtected: true, notificationsEnabled: true }
            verify(testRoot.card.hasLoadedSummary)
            tryVerify(() => testRoot.card.pulseScale > 1.0)
            testRoot.summary = { isProtected: false, notificationsEnabled: true }
            compare(testRoot.card.pulseScale, 1.0)
            wait(100)
            compare(testRoot.card.pulseScale, 1.0)
            testRoot.summary = undefined
            compare(testRoot.card.pulseScale, 1.0)
            testRoot.summary = { isProtected: true, notificationsEnabled: true }
            tryVerify(() => testRoot.card.pulseScale > 1.0)
        }

        // The endless pulse stands still while the card cannot be seen.
        function test_pulseRunsOnlyOnScreen() {
            testRoot.summary = { isProtected: true, notificationsEnabled: true }
            tryVerify(() => testRoot.card.pulsing && testRoot.card.pulseScale > 1.0)
            loader.visible = false
            verify(!testRoot.card.pulsing)
            compare(testRoot.card.pulseScale, 1.0)
            wait(100)
            compare(testRoot.card.pulseScale, 1.0)
            loader.visible = true
            verify(testRoot.card.pulsing)
            tryVerify(() => testRoot.card.pulseScale > 1.0)
        }

        function test_shownProtectedPulsesAtOnce() {
            testRoot.summary = { isProtected: true, notificationsEnabled: true }
            loader.active = false
            loader.active = true
            verify(!testRoot.card.hasLoadedSummary)
            tryVerify(() => testRoot.card.pulseScale > 1.0)
        }
    }
}
