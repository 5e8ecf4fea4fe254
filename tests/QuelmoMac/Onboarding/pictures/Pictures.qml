import QtQuick
import Quelmo.Design
import Quelmo.Onboarding

// What the picture test puts on screen, one at a time: an explainer page, or a demonstration in
// a card on a plain backdrop. Everything runs on `clock`.
Rectangle {
    id: root

    property DemoClock clock: null
    property Item shown: null

    color: shown && shown.objectName === "explainer" ? Theme.background : Theme.surface

    function show(kind, step) {
        if (shown) {
            shown.visible = false // its steps stop at once; the item goes at the next turn
            shown.destroy()
        }
        const components = { explainer: explainer, blocking: blocking, toggle: toggle, partner: partner }
        shown = kind === "explainer" ? explainer.createObject(root, { step: step })
                                     : components[kind].createObject(frame)
        return shown
    }

    Component {
        id: explainer
        MacExplainerView { objectName: "explainer"; anchors.fill: parent; clock: root.clock }
    }
    Component { id: blocking; DNSBlockingDemo { objectName: "demo"; anchors.fill: parent; clock: root.clock } }
    Component { id: toggle; ProtectionToggleDemo { objectName: "demo"; anchors.fill: parent; clock: root.clock } }
    Component { id: partner; PartnerMonitorDemo { objectName: "demo"; anchors.fill: parent; clock: root.clock } }

    // The demonstrations' card, as the explainer frames it.
    Item {
        id: frame
        objectName: "frame"
        visible: !root.shown || root.shown.objectName !== "explainer"
        anchors.centerIn: parent
        width: 280
        height: 220
    }
    Rectangle {
        visible: frame.visible
        anchors.fill: frame
        anchors.margins: -0.5
        radius: 8
        color: "transparent"
        border.width: 0.5
        border.color: Theme.alpha(Theme.textPrimary, 0.1)
    }
}
