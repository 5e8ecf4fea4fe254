import QtQuick
import QtTest
import Quelmo.Alerts
import Quelmo.Design
import "Fixtures.js" as F

Item {
    id: top
    width: 720
    height: 900

    Component { id: fakeNotes; FakeAlertNotes {} }
    QtObject { id: closeLog; property int closes: 0 }
    Component { id: trackedNotes; FakeAlertNotes { onClosed: closeLog.closes++ } }
    Component { id: conversationScreen; MacAlertConversationView { width: 720; height: 900 } }
    Component { id: detailScreen; MacAlertDetailView { width: 720; height: 900 } }
    Component { id: shortDetailScreen; MacAlertDetailView { width: 720; height: 420 } }
    Component { id: composerComponent; MessageComposer { width: 400; prompt: "Send a message..." } }
    Component { id: rowComponent; AlertRow { width: 560 } }

    TestCase {
        id: tc
        name: "AlertViews"
        when: windowShown

        function field(parent, name) {
            const composer = findChild(parent, name)
            verify(composer, name)
            return findChild(composer, "composerField")
        }

        function sendButton(composer) { return findChild(composer, "sendButton") }

        function typeInto(composer, text) {
            const f = findChild(composer, "composerField")
            f.forceActiveFocus()
            f.text = text
            f.cursorPosition = text.length
        }

        function returnIn(composer) {
            findChild(composer, "composerField").forceActiveFocus()
            keyClick(Qt.Key_Return)
        }

        function makeScreen(component, item) {
            return createTemporaryObject(component, top, { item: item, viewModelComponent: fakeNotes })
        }

        // The reply box on its own: what SEND and Return do.
        function test_composerSendsOnButtonAndReturn() {
            const composer = createTemporaryObject(composerComponent, top)
            const sends = signalSpy.createObject(top, { target: composer, signalName: "send" })
            const button = sendButton(composer)

            typeInto(composer, " \n ")
            verify(!button.enabled)
            const faded = Theme.alpha(Theme.textTertiary, 0.5)
            const label = findChild(composer, "sendLabel").color
            verify(Math.abs(label.a - faded.a) < 0.01 && Math.abs(label.r - faded.r) < 0.01, label + " " + faded)
            keyClick(Qt.Key_Return)
            compare(sends.count, 1) // Return always asks; the screen refuses blank text

            typeInto(composer, "Hello")
            verify(button.enabled)
            verify(Qt.colorEqual(findChild(composer, "sendLabel").color, Theme.accentText))
            mouseClick(button)
            compare(sends.count, 2)

            // Shift+Return breaks the line instead.
            keyClick(Qt.Key_Return, Qt.ShiftModifier)
            compare(sends.count, 2)
            compare(findChild(composer, "composerField").text, "Hello\n")

            composer.isSending = true
            verify(!button.enabled)
            verify(findChild(composer, "sendSpinner").visible)
            verify(!findChild(composer, "sendLabel").visible)
        }

        function test_composerBorderFollowsFocus() {
            const composer = createTemporaryObject(composerComponent, top)
            verify(Qt.colorEqual(composer.border.color, Theme.borderStrong))
            composer.focusField()
            verify(composer.fieldFocused)
            tryVerify(() => Qt.colorEqual(composer.border.color, Theme.alpha(Theme.accent, 0.3)))
            composer.dropFocus()
            tryVerify(() => Qt.colorEqual(composer.border.color, Theme.borderStrong))
        }

        function test_conversationRepliesToTheOwnerOnce() {
            const screen = makeScreen(conversationScreen, F.partnerItem())
            const notes = screen.viewModel
            compare(notes.opens, 1)
            compare(notes.alertId, F.partnerItem().alert.id)
            verify(findChild(screen, "noExplanation").visible)
            verify(findChild(screen, "noMessages").visible)
            verify(findChild(screen, "sentTo").visible)

            notes.explanationNotes = [F.explanation(false)]
            verify(!findChild(screen, "noExplanation").visible)
            compare(findChild(findChild(screen, "explanationCard"), "noteTitle").text, "Maya added an explanation")

            // RESPOND TO opens the box with the focus in it.
            mouseClick(findChild(screen, "respondButton"))
            const composer = findChild(screen, "replyComposer")
            verify(composer.visible)
            tryVerify(() => composer.fieldFocused)
            verify(!findChild(screen, "noMessages").visible)

            // Blank text sends nothing, whatever the key.
            typeInto(composer, "   ")
            returnIn(composer)
            compare(notes.sends.length, 0)

            // One reply to the owner; Return again while it is on its way starts no second one.
            typeInto(composer, "How are you?")
            returnIn(composer)
            compare(notes.sends.length, 1)
            compare(notes.sends[0].recipientId, F.maya.toUpperCase())
            verify(!sendButton(composer).enabled)
            returnIn(composer)
            compare(notes.sends.length, 1)

            // A failure keeps the box and the text; a success clears and closes it.
            notes.finish(F.maya.toUpperCase(), false)
            verify(composer.visible)
            compare(composer.text, "How are you?")
            verify(sendButton(composer).enabled)
            returnIn(composer)
            notes.finish(F.maya.toUpperCase(), true)
            verify(!composer.visible)
            compare(composer.text, "")
            compare(screen.focusedField, "")
        }

        function test_conversationCancelKeepsTheText() {
            const screen = makeScreen(conversationScreen, F.partnerItem())
            mouseClick(findChild(screen, "respondButton"))
            const composer = findChild(screen, "replyComposer")
            typeInto(composer, "Draft")
            mouseClick(findChild(screen, "cancelButton"))
            verify(!composer.visible)
            verify(findChild(screen, "noMessages").visible)
            compare(screen.focusedField, "")
            mouseClick(findChild(screen, "respondButton"))
            compare(composer.text, "Draft")
        }

        // An alert without an owner: the reply is refused with a message, not sent to everyone.
        function test_conversationWithoutOwnerRefusesTheReply() {
            const screen = makeScreen(conversationScreen, F.partnerItem({ userId: undefined }))
            mouseClick(findChild(screen, "respondButton"))
            const composer = findChild(screen, "replyComposer")
            typeInto(composer, "Hello?")
            returnIn(composer)
            compare(screen.viewModel.sends.length, 0)
            verify(findChild(screen, "refusal").visible)
            compare(composer.text, "Hello?")
        }

        function test_screensCloseTheirNotesWhenTheyGo() {
            for (const component of [conversationScreen, detailScreen]) {
                closeLog.closes = 0
                const screen = component.createObject(top, { item: F.partnerItem(), viewModelComponent: trackedNotes })
                compare(screen.viewModel.opens, 1)
                screen.destroy()
                tryCompare(closeLog, "closes", 1)
            }
        }

        function test_detailWithoutRecipientsHasNoExplanation() {
            const screen = makeScreen(detailScreen, F.ownItem([]))
            verify(!findChild(screen, "explanationSection").visible)
            verify(!findChild(screen, "sentTo").visible)
            screen.viewModel.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Hi", 9]])]
            verify(findChild(screen, "thread-" + F.maya))
        }

        function test_detailExplanationGoesToEveryone() {
            const screen = makeScreen(detailScreen, F.ownItem())
            const notes = screen.viewModel
            verify(findChild(screen, "noExplanation").visible)
            compare(findChild(findChild(screen, "sentTo"), "recipientsLabel").text, "Sent to")
            compare(findChild(findChild(screen, "notifies"), "recipientsLabel").text, "Notifies")
            const toggle = findChild(screen, "broadcastToggle")
            compare(toggle.caption, "ADD EXPLANATION")
            mouseClick(toggle)
            compare(toggle.caption, "CANCEL")
            verify(!findChild(screen, "noExplanation").visible)
            const composer = findChild(screen, "broadcastComposer")
            tryVerify(() => composer.fieldFocused)
            typeInto(composer, "Driver update")
            returnIn(composer)
            returnIn(composer)
            compare(notes.sends.length, 1)
            compare(notes.sends[0].recipientId, "")
            notes.finish("", true)
            verify(!composer.visible)
            compare(composer.text, "")
            compare(toggle.caption, "ADD EXPLANATION")
        }

        // The explanation just posted stays in sight: the view does not run on to the threads below.
        function test_detailKeepsAPostedExplanationInView() {
            const screen = makeScreen(shortDetailScreen, F.ownItem())
            const notes = screen.viewModel
            let messages = []
            for (let i = 0; i < 12; ++i)
                messages.push(["maya", "Message " + i, 60 - i])
            notes.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", messages)]
            notes.notes = messages
            mouseClick(findChild(screen, "broadcastToggle"))
            const composer = findChild(screen, "broadcastComposer")
            typeInto(composer, "Driver update")
            returnIn(composer)
            // The note comes back with the reload, then the send ends.
            notes.explanationNotes = [F.explanation(true)]
            notes.notes = messages.concat([["me", "Driver update", 0]])
            notes.finish("", true)
            const body = findChild(screen, "body")
            const card = findChild(screen, "explanationCard")
            wait(400)
            const bottom = card.mapToItem(body.contentItem, 0, card.height).y
            verify(bottom <= body.contentY + body.height + 1, "the new note is below the view")
            verify(bottom >= body.contentY, "the new note is above the view")
            verify(body.contentY < body.contentHeight - body.height - 10, "the view ran on to the end")
        }

        // The page opens at its end whatever comes last: on a busy machine the notes can be laid
        // out before the threads and the explanation beside them arrive. A key that scrolls it
        // leaves it where the reader put it.
        function test_detailOpensAtItsEndWhateverLoadsLast() {
            const screen = makeScreen(shortDetailScreen, F.ownItem())
            const notes = screen.viewModel
            const body = findChild(screen, "body")
            const end = () => Math.max(0, body.contentHeight - body.height)
            notes.notes = [["maya", "Message 0", 5]]
            wait(300)
            let messages = []
            for (let i = 0; i < 12; ++i)
                messages.push(["maya", "Message " + i, 60 - i])
            notes.explanationNotes = [F.explanation(true)]
            notes.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", messages)]
            tryVerify(() => end() > 200, 5000, "the page is not long: " + body.contentHeight)
            tryVerify(() => Math.abs(body.contentY - end()) < 1, 5000,
                      "the page did not stay at its end: " + body.contentY + " of " + end())

            body.forceActiveFocus()
            keyClick(Qt.Key_Home)
            compare(body.contentY, 0)
            notes.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", messages.concat([["maya", "One more", 0]]))]
            wait(300)
            compare(body.contentY, 0)
        }

        function test_detailThreadsKeepTheirOwnReplies() {
            const screen = makeScreen(detailScreen, F.ownItem())
            const notes = screen.viewModel
            notes.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Everything fine?", 20], ["me", "Yes", 10]]),
                                    F.thread(F.theo, "Theo", "owl", "TP", [["theo", "Ping me", 5]])]
            const maya = findChild(screen, "thread-" + F.maya)
            const theo = findChild(screen, "thread-" + F.theo)
            compare(findChild(maya, "threadRespond").personAvatarId, "fox")

            findChild(maya, "threadRespond").clicked()
            const mayaBox = findChild(maya, "threadComposer")
            tryVerify(() => mayaBox.fieldFocused)
            typeInto(mayaBox, "For Maya")
            findChild(theo, "threadRespond").clicked()
            const theoBox = findChild(theo, "threadComposer")
            tryVerify(() => theoBox.fieldFocused)
            compare(findChild(theoBox, "composerPrompt").text, "Reply to Theo...")
            typeInto(theoBox, "For Theo")
            verify(mayaBox.visible && theoBox.visible)
            compare(mayaBox.text, "For Maya")

            // A new note in Maya's thread keeps both boxes, their text and the focus.
            notes.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Everything fine?", 20], ["me", "Yes", 10], ["maya", "Good", 1]]),
                                    F.thread(F.theo, "Theo", "owl", "TP", [["theo", "Ping me", 5]])]
            compare(findChild(screen, "thread-" + F.maya), maya)
            compare(mayaBox.text, "For Maya")
            verify(theoBox.fieldFocused)

            // Maya's reply is on its way: Return in her box starts no second one, Theo's goes.
            returnIn(mayaBox)
            compare(notes.sends.length, 1)
            compare(notes.sends[0].recipientId, F.maya)
            returnIn(mayaBox)
            compare(notes.sends.length, 1)
            verify(!sendButton(theoBox).enabled)
            returnIn(theoBox)
            compare(notes.sends.length, 2)
            compare(notes.sends[1].message, "For Theo")

            notes.finish(F.maya, true)
            verify(!mayaBox.visible)
            compare(screen.replyText(F.maya), "")
            compare(screen.focusedField, "")
            // CANCEL on Theo's keeps his text for next time.
            findChild(theo, "threadCancel").clicked()
            verify(!theoBox.visible)
            findChild(theo, "threadRespond").clicked()
            compare(theoBox.text, "For Theo")
        }

        function test_respondAvatarFallsBackToInitials() {
            const screen = makeScreen(detailScreen, F.ownItem([F.recipient("maya", "fox", "MC", true)]))
            screen.viewModel.partnerThreads = [F.thread(F.maya, "Maya", "fox", "MC", [["maya", "Hi", 3]])]
            const respond = findChild(findChild(screen, "thread-" + F.maya), "threadRespond")
            compare(respond.personAvatarId, undefined)
            compare(respond.personInitials, "MA")
        }

        function test_rowLayouts_data() {
            return [
                { tag: "own, one queued", item: F.ownItem([F.recipient("Maya", "fox", "MC", true), F.recipient("Theo", "owl", "TP", false)]),
                  label: "Queued for", dot: true, actor: false },
                { tag: "own, all pushed", item: F.ownItem(), label: "Sent to", dot: true, actor: false },
                { tag: "own, no recipients", item: F.ownItem([]), label: "", dot: true, actor: false },
                { tag: "partner", item: F.partnerItem(), label: "", dot: false, actor: true },
                { tag: "lower-case you is a partner", item: Object.assign(F.partnerItem(), { actorName: "you" }), label: "", dot: false, actor: true },
                // Whose alert it is goes by user id, never by the name shown.
                { tag: "a partner whose first name is You", item: Object.assign(F.partnerItem(), { actorName: "You" }), label: "", dot: false, actor: true },
            ]
        }

        function test_rowLayouts(data) {
            const row = createTemporaryObject(rowComponent, top, { item: data.item })
            const recipients = findChild(row, "rowRecipients")
            compare(!!recipients && recipients.visible, data.label !== "")
            if (data.label !== "")
                compare(findChild(recipients, "recipientsLabel").text, data.label)
            compare(!!findChild(row, "statusDot"), data.dot)
            compare(!!findChild(row, "actorName"), data.actor)
        }

        function test_rowBadgeAndDevice() {
            const item = F.partnerItem()
            item.noteCount = 0
            const row = createTemporaryObject(rowComponent, top, { item: item })
            verify(!findChild(row, "noteCount").visible)
            verify(!findChild(row, "deviceIndicator").visible)

            item.noteCount = 12
            item.deviceInfo = { deviceId: "0A000000-0000-4000-8000-000000000000", deviceName: undefined, platform: "ios" }
            const devices = [item.deviceInfo, { deviceId: "0B000000-0000-4000-8000-000000000000", platform: "macos" }]
            const second = createTemporaryObject(rowComponent, top, { item: item, allDeviceInfos: devices })
            verify(findChild(second, "noteCount").visible)
            const indicator = findChild(second, "deviceIndicator")
            compare(indicator.name, "iphone")
            compare(indicator.tooltip, "Unknown device")
            verify(Qt.colorEqual(indicator.color, Theme.hex("4A7BC7")))
        }
    }

    Component {
        id: signalSpy
        SignalSpy {}
    }
}
