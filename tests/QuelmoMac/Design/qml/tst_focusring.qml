import QtQuick
import QtTest
import Quelmo.Design

// The ring of a text field, drawn around the box it sits in: shown when the keyboard brought the
// focus, and brought into a scroller's view whole.
Item {
    id: root
    width: 400
    height: 300

    Flickable {
        id: scroller
        width: 300
        height: 120
        clip: true
        contentHeight: 400
        ScrollToFocus { flickable: scroller }

        QuelmoTextButton { id: above; x: 10; y: 10; text: "Above" }
        Rectangle {
            id: box
            x: 10
            y: 300
            width: 280
            height: 44
            radius: 10
            TextInput {
                id: field
                x: 12
                y: 12
                width: 256
                activeFocusOnTab: true
            }
            FocusRing { id: ring; target: field; cornerRadius: 10 }
        }
    }

    TestCase {
        name: "FocusRing"
        when: windowShown

        function test_aTextFieldsRingAroundItsBox() {
            // Focus from the pointer shows none.
            scroller.contentY = 250
            mouseClick(field)
            verify(field.activeFocus)
            verify(!ring.visible)
            // From Tab it does, and the scroller shows the whole ring.
            above.forceActiveFocus(Qt.TabFocusReason)
            verify(box.y - scroller.contentY > scroller.height) // the field is out of view
            keyClick(Qt.Key_Tab)
            verify(field.activeFocus)
            verify(ring.visible)
            const shown = ring.mapToItem(scroller, 0, 0, ring.width, ring.height)
            verify(shown.y >= 0 && shown.y + shown.height <= scroller.height, JSON.stringify(shown))
        }
    }
}
