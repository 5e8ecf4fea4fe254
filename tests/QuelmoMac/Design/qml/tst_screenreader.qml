import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Quelmo.Design
import QuelmoTest.Accessibility

// What the shared views tell a screen reader, read from the accessibility tree as one reads it:
// words as drawn, states as drawn from the first frame, errors said as they appear, sheets as
// named modal dialogs that hide what lies behind them, a page entered on its first control.
Item {
    id: root
    width: 500
    height: 400

    Column {
        id: words
        QuelmoText { id: plainWords; text: "Your privacy is built in." }
        QuelmoText { id: title; heading: true; text: "Blocklist" }
        QuelmoText { id: decoration; text: "\u{1F525}"; Accessible.ignored: true }
        SectionLabel { id: caption; text: "Monitors you"; count: 2 }
        MiddleElidedText { id: longName; width: 60; fullText: "a-very-long-subdomain.example.com" }
        StatusPill { id: pill; status: "transition"; from: false; to: true }
        StatusPill { id: namedPill; status: "on"; subject: "Safe browsing" }
    }

    // The owner of the switches' values.
    QtObject {
        id: owner
        property bool alerts: true
        property bool refuses: true
        property string mode: "system"
    }
    Row {
        id: controls
        y: 200
        spacing: 8
        MiniToggle { id: onAtFirst; isOn: owner.alerts; Accessible.name: "Alerts"; onClicked: owner.alerts = !owner.alerts }
        MiniToggle { id: refused; isOn: owner.refuses; Accessible.name: "Refused" }
        MiniToggle { id: takesNoInput; isOn: true; enabled: false; Accessible.name: "Locked" }
        Repeater {
            id: segments
            model: ["system", "light", "dark"]
            QuelmoPressable {
                required property string modelData
                width: 40
                height: 20
                checkable: true
                autoExclusive: true
                showsChecked: owner.mode === modelData
                Accessible.name: modelData
                onClicked: owner.mode = modelData
            }
        }
    }

    // A message on a page that a switch hides and shows again, and a success message built
    // with words an earlier visit left.
    Item {
        id: messagePage
        y: 240
        width: 200
        height: 20
        QuelmoMessage { id: message }
    }
    Component {
        id: doneMessage
        QuelmoMessage { spokenOnly: true; text: "Blocked stale.example." }
    }

    QuelmoTextButton { id: behind; y: 280; text: "Behind" }
    QuelmoSheet {
        id: sheet
        title: "Block a Domain"
        contentItem: QuelmoTextButton { text: "Inside" }
    }

    // A page as a screen opens it: a title and its controls, or only words.
    Item {
        id: page
        x: 250
        y: 280
        width: 200
        height: 100
        Column {
            QuelmoText { heading: true; text: "Partner" }
            QuelmoTextButton { id: firstOnPage; text: "Back" }
            QuelmoTextButton { text: "Refresh" }
        }
    }
    Item {
        id: wordsOnlyPage
        x: 250
        y: 380
        width: 100
        height: 20
        QuelmoText { text: "Loading..." }
    }

    // A view of many named controls, built as a sheet builds its list when it opens.
    Component {
        id: manyChips
        Column {
            Repeater {
                model: 40
                QuelmoPressable {
                    required property int index
                    width: 40
                    height: 10
                    checkable: true
                    showsChecked: index % 2 === 0
                    Accessible.name: "Block service " + index
                    PlainToolTip { text: "service " + index }
                }
            }
            QuelmoMessage { text: "" }
            QuelmoMessage { spokenOnly: true; text: "" }
        }
    }

    // Fields as screens lay them: a bare text input that takes typing, one that does not, and
    // Qt's own spin box, whose value interface must stay as Qt gives it.
    Column {
        x: 250
        y: 0
        TextInput { id: bareField; width: 100; text: "RGY"; Accessible.name: "Partner's invite code" }
        TextInput { id: readOnlyField; width: 100; text: "fixed"; readOnly: true; Accessible.name: "Fixed" }
        TextField { id: typedField; width: 100; placeholderText: "example.com"; Accessible.name: "Domain to block" }
        QuelmoTextButton { id: becomesUsable; text: "Send"; enabled: false }
    }

    // A stack of pages, as Home is.
    StackView {
        id: stack
        x: 0
        y: 300
        width: 200
        height: 100
        initialItem: Item {
            Column {
                QuelmoText { heading: true; text: "Dashboard" }
                QuelmoTextButton { id: firstInStack; text: "Refresh" }
            }
        }
    }

    // Faces in cells of their own are one choice.
    AvatarPickerView {
        id: faces
        x: 0
        y: 420
        width: 400
        property string chosen: ""
        selectedAvatar: chosen
        onPicked: avatar => chosen = avatar
    }

    TestCase {
        name: "ScreenReader"
        when: windowShown

        function node(item) { return AccessibleTree.node(item) }

        function test_wordsAreReadAsDrawn() {
            compare(node(plainWords).role, "StaticText")
            compare(node(plainWords).name, "Your privacy is built in.")
            verify(AccessibleTree.listed(plainWords))
            compare(node(title).role, "Heading")
            compare(node(title).name, "Blocklist")
            verify(!AccessibleTree.listed(decoration), "what decorates is left out")
            // The caption is the heading of its group, with the count its pill shows.
            const shown = AccessibleTree.showing(root.Window.window).filter(n => n.name === "MONITORS YOU, 2")
            compare(shown.length, 1)
            compare(shown[0].role, "Heading")
            // A name cut short in the middle is read whole.
            verify(findChild(longName, "elidedLabel").text !== longName.fullText)
            compare(node(longName).name, "a-very-long-subdomain.example.com")
            compare(node(pill).name, "OFF to ON")
            // A lone "ON" is too short to be read with its page: it says what it is about.
            compare(node(namedPill).name, "Safe browsing is ON")
        }

        // A switch that is on reads checked from its first frame, and after every click it reads
        // what its owner keeps: a value the owner stores, and one it refuses.
        function test_switchesReadTheirStateAsDrawn() {
            compare(node(onAtFirst).role, "CheckBox")
            verify(node(onAtFirst).checked)
            mouseClick(onAtFirst)
            verify(!owner.alerts)
            tryVerify(() => !node(onAtFirst).checked)
            mouseClick(onAtFirst)
            tryVerify(() => node(onAtFirst).checked)

            verify(node(refused).checked)
            mouseClick(refused)
            verify(owner.refuses)
            tryVerify(() => node(refused).checked, 1000, "a refused click reads what is drawn")
            // The owner's own change later is read too.
            owner.refuses = false
            verify(!node(refused).checked)
        }

        // A press leaves the state to its owner: a screen reader hears one change when the owner
        // stores it, and none when the owner refuses.
        function test_pressChangesOnlyWhatTheOwnerStores() {
            // How many times the state a screen reader is told changes (a press and its release
            // are state changes too, which leave `checked` as it was).
            const flips = (control, from) => {
                let now = from
                let count = 0
                for (const e of AccessibleTree.takeEvents()) {
                    if (e.type === "StateChanged" && e.object === control && e.checked !== now) {
                        now = e.checked
                        ++count
                    }
                }
                return count
            }
            const refusedState = node(refused).checked
            const startState = node(onAtFirst).checked
            AccessibleTree.takeEvents()
            mouseClick(refused)
            wait(50)
            compare(node(refused).checked, refusedState)
            compare(flips(refused, refusedState), 0, "a refused press flips the state and back")
            mouseClick(onAtFirst)
            wait(50)
            compare(node(onAtFirst).checked, !startState)
            compare(flips(onAtFirst, startState), 1)
            mouseClick(onAtFirst)
            wait(50)
            compare(node(onAtFirst).checked, startState)
            compare(flips(onAtFirst, !startState), 1)
        }

        // What a view tells as it is built (its names, its first states, its tool tips) is not
        // sent: a screen reader that gets a hundred renames at once drops what comes next.
        function test_viewBuiltSendsNoChanges() {
            AccessibleTree.takeEvents()
            const view = createTemporaryObject(manyChips, messagePage)
            verify(view)
            const told = AccessibleTree.takeEvents().filter(e => ["NameChanged", "DescriptionChanged", "StateChanged"].includes(e.type)
                                                              || (e.type === "ObjectShow" && e.role === "Notification"))
            compare(told.map(e => e.type + ":" + e.name), [])
            // Once built, a change is sent as before.
            const chip = view.children[3]
            chip.Accessible.name = "Block another"
            compare(AccessibleTree.takeEvents().filter(e => e.type === "NameChanged" && e.object === chip).length, 1)
        }

        function test_controlThatTakesNoInputIsDisabled() {
            verify(node(takesNoInput).disabled)
            verify(node(takesNoInput).checked)
            verify(!node(onAtFirst).disabled)
        }

        // One of a single choice is a radio button; the chosen one is said selected, and the
        // choice moves with the owner's value.
        function test_choiceSaysWhichIsChosen() {
            const [system, light, dark] = [segments.itemAt(0), segments.itemAt(1), segments.itemAt(2)]
            compare(node(light).role, "RadioButton")
            verify(node(system).checked)
            verify(!node(light).checked)
            mouseClick(dark)
            compare(owner.mode, "dark")
            tryVerify(() => node(dark).checked && !node(system).checked && !node(light).checked)
            // Pressing the chosen one again leaves it chosen.
            mouseClick(dark)
            wait(0)
            verify(node(dark).checked)
            owner.mode = "system"
        }

        // An error is not in the tree while it has no words; it is read as words while shown,
        // and spoken once: it shows as a notification as its words come (and anew for other
        // words), and not again when its page is shown again.
        function test_messageIsSaidOnceWhenItAppears() {
            const speaker = findChild(message, "spokenWords")
            verify(!AccessibleTree.listed(message))
            AccessibleTree.takeEvents()
            message.text = "not a domain"
            tryVerify(() => AccessibleTree.listed(speaker))
            compare(node(speaker).role, "Notification")
            compare(node(speaker).name, "not a domain")
            verify(!AccessibleTree.listed(message), "said twice while it is news")
            const shows = () => AccessibleTree.takeEvents().filter(e => e.type === "ObjectShow" && e.role === "Notification")
            compare(shows().map(e => e.name), ["not a domain"])
            message.text = "already blocked"
            wait(0)
            compare(shows().map(e => e.name), ["already blocked"])
            messagePage.visible = false
            messagePage.visible = true
            wait(0)
            compare(shows(), [], "said again when its page is shown again")
            verify(AccessibleTree.listed(message), "the words shown are not read")
            compare(node(message).role, "StaticText")
            compare(node(message).name, "already blocked")
            message.text = ""
            tryVerify(() => !AccessibleTree.listed(message) && !AccessibleTree.listed(speaker))
            // The same words again are news again.
            message.text = "already blocked"
            wait(0)
            compare(shows().map(e => e.name), ["already blocked"])
            message.text = ""
        }

        // A success built with words of an earlier visit says nothing of them; its next words
        // are said, once the focus its job moved has settled, and never without words.
        function test_successIsSaidOnlyWhenNew() {
            AccessibleTree.takeEvents()
            const done = createTemporaryObject(doneMessage, messagePage)
            wait(400)
            const notified = () => AccessibleTree.takeEvents().filter(e => e.role === "Notification" && (e.type === "ObjectShow" || e.type === "NameChanged"))
            compare(notified().map(e => e.type + ":" + e.name), [], "an old success is said again")
            done.text = "Removed x.example."
            firstOnPage.forceActiveFocus()
            tryVerify(() => done.announcing)
            compare(notified().filter(e => e.type === "ObjectShow").map(e => e.name), ["Removed x.example."])
            done.text = ""
            wait(400)
            compare(notified().filter(e => e.name === ""), [], "a notification without words")
        }

        // A sheet is a modal dialog named by its title; what lies behind it is out of the tree
        // while it is open.
        function test_sheetIsANamedModalDialog() {
            verify(AccessibleTree.listed(behind))
            sheet.open()
            tryVerify(() => sheet.opened)
            const dialog = node(sheet.contentItem.parent)
            compare(dialog.role, "Dialog")
            compare(dialog.name, "Block a Domain")
            verify(dialog.modal)
            verify(AccessibleTree.listed(sheet.contentItem))
            verify(!AccessibleTree.listed(behind), "the button behind the sheet is still there")
            sheet.close()
            tryVerify(() => !sheet.visible)
            verify(AccessibleTree.listed(behind))
        }

        // A page entered gives the keyboard to its first control, whose name is said; a page
        // without one keeps it.
        function test_enteringAPageFocusesItsFirstControl() {
            KeyboardFocus.enterPage(page)
            verify(firstOnPage.activeFocus)
            KeyboardFocus.enterPage(wordsOnlyPage)
            verify(wordsOnlyPage.activeFocus)
        }

        // The control takes the keyboard at once: the page never has it first, which a screen
        // reader would say as a second focus (the panel again, or a focus it drops when behind).
        function test_enteringAPageFocusesOnlyTheControl() {
            wordsOnlyPage.forceActiveFocus()
            AccessibleTree.takeEvents()
            KeyboardFocus.enterPage(page)
            const focused = AccessibleTree.takeEvents().filter(e => e.type === "Focus").map(e => e.object)
            verify(focused.length === 1 && focused[0] === firstOnPage, "focus went to " + focused.map(o => o ? o.toString() : "none").join(", "))
        }

        // A page entered is a panel named by its title, around the control that takes the
        // keyboard: a screen reader says the panel's name as the keyboard comes into it.
        function test_enteredPageIsANamedPanel() {
            KeyboardFocus.enterPage(page)
            const panel = node(page)
            compare(panel.role, "Pane")
            compare(panel.name, "Partner")
            verify(AccessibleTree.listed(firstOnPage))
            let up = firstOnPage
            while (up && up !== page)
                up = up.parent
            verify(up === page)
        }

        // Every text input that takes typing is editable text; one that does not is read only.
        function test_textInputIsEditable() {
            compare(node(bareField).role, "EditableText")
            verify(node(bareField).editable, "a bare text input reads read only")
            verify(!node(bareField).readOnly)
            compare(node(bareField).text, "RGY")
            verify(!node(readOnlyField).editable)
            verify(node(readOnlyField).readOnly)
        }

        // A field reads what it holds; what it asks for only while it is empty.
        function test_fieldSaysWhatItHolds() {
            compare(node(typedField).name, "Domain to block")
            compare(node(typedField).description, "example.com")
            typedField.forceActiveFocus()
            for (const key of "typed.example")
                keyClick(key)
            compare(typedField.text, "typed.example")
            compare(node(typedField).text, "typed.example")
            compare(node(typedField).value, "typed.example")
            compare(node(typedField).description, "")
            typedField.text = ""
            compare(node(typedField).description, "example.com")
        }

        // A stack of pages is entered at its top page, named by its title; the stack itself is
        // not said.
        function test_stackIsEnteredAtItsTopPage() {
            KeyboardFocus.enterPage(stack)
            verify(firstInStack.activeFocus)
            compare(node(stack.currentItem).role, "Pane")
            compare(node(stack.currentItem).name, "Dashboard")
            verify(!AccessibleTree.listed(stack), "the stack is said as a layered pane")
        }

        // Choices that each sit in a cell are one Tab stop, and the arrows move the choice.
        function test_choicesInCellsAreOneStop() {
            const first = findChild(faces, "avatar-" + Avatars.all[0])
            const second = findChild(faces, "avatar-" + Avatars.all[1])
            faces.chosen = Avatars.all[1]
            verify(second.activeFocusOnTab)
            verify(!first.activeFocusOnTab, "every face is a Tab stop")
            second.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Left)
            compare(faces.chosen, Avatars.all[0])
            verify(first.activeFocus)
            tryVerify(() => node(first).checked && !node(second).checked)
        }

        // A control that becomes usable, or stops being, tells a screen reader so.
        function test_enabledChangeIsSent() {
            verify(node(becomesUsable).disabled)
            AccessibleTree.takeEvents()
            becomesUsable.enabled = true
            const changes = () => AccessibleTree.takeEvents().filter(e => e.type === "StateChanged" && e.object === becomesUsable)
            compare(changes().length, 1)
            verify(!node(becomesUsable).disabled)
            becomesUsable.enabled = false
            compare(changes().length, 1)
            verify(node(becomesUsable).disabled)
        }
    }
}
