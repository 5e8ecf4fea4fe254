import QtQuick
import Quelmo.Design

// A web address no browser could open, for the person to open by hand: what happened, the
// address (selectable, wrapped anywhere, in a box of at most `maximumLines` lines that scrolls
// inside) and "Copy". The box's height comes from the wrapped text's height at the box's width,
// never from the box itself, so the controls under it keep their place whatever the address.
// A column that places each part by its height: the wrapped message's lines count too.
Column {
    id: root

    property string address: ""
    property string message: "No web browser could be opened. Open this address in a browser:"
    // What the Copy button says to a screen reader.
    property string copyName: "Copy the address"
    property int maximumLines: 4

    spacing: 8

    onVisibleChanged: if (visible) copyButton.copiedAddress = ""

    QuelmoText {
        objectName: "manualAddressMessage"
        width: root.width
        text: root.message
        font: Theme.body14
        color: Theme.textPrimary
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }
    Rectangle {
        objectName: "addressBox"
        width: root.width
        height: Math.min(address.contentHeight, lines.lineSpacing * root.maximumLines) + 16
        radius: 6
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        FontMetrics { id: lines; font: address.font }

        Flickable {
            id: scroller
            objectName: "addressScroller"
            anchors.fill: parent
            anchors.margins: 8
            clip: true
            contentWidth: width
            contentHeight: address.contentHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            interactive: contentHeight > height

            TextEdit {
                id: address
                objectName: "addressText"
                width: scroller.width
                text: root.address
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                // Copy is the keyboard's way to the address: the text is selected with the
                // pointer and takes no Tab stop.
                activeFocusOnTab: false
                wrapMode: TextEdit.WrapAnywhere
                font: Theme.monoFont(12)
                color: Theme.textPrimary
                selectionColor: Theme.accent
                selectedTextColor: "white"
                Accessible.name: "Address"
                onTextChanged: scroller.contentY = 0
                // Selecting with the keyboard or the mouse past the box's edge scrolls to the cursor.
                onCursorRectangleChanged: {
                    const r = cursorRectangle
                    if (r.y < scroller.contentY)
                        scroller.contentY = r.y
                    else if (r.y + r.height > scroller.contentY + scroller.height)
                        scroller.contentY = r.y + r.height - scroller.height
                }
            }
        }
    }
    QuelmoTextButton {
        id: copyButton
        objectName: "copyAddressButton"
        // The address last copied: the label says "Copied" until the address changes, or the
        // view is shown again (a sheet opened anew starts with "Copy").
        property string copiedAddress: ""
        anchors.horizontalCenter: parent.horizontalCenter
        text: copiedAddress !== "" && copiedAddress === root.address ? "Copied" : "Copy"
        Accessible.name: root.copyName
        // The label's confirmation, for a screen reader too.
        Accessible.description: text === "Copied" ? text : ""
        onClicked: {
            address.selectAll()
            address.copy()
            address.deselect()
            copiedAddress = root.address
        }
    }
}
