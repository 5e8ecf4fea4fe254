import QtQuick
import Quelmo.Design
import Quelmo.Partners

// A watched partner's one-line state: "<time> · 3 RULES · 2 SVC", the time only while protected
// since a known moment. The partner list puts a flame before the time, the card does not.
Row {
    id: root

    // A summary as the view model gives it (isProtected, protectionSince, activeRuleCount,
    // activeServiceCount).
    property var summary: ({})
    property bool flame: false

    readonly property bool showsTime: root.summary.isProtected === true && !!root.summary.protectionSince
    readonly property font lineFont: Theme.tracked(Theme.mono10Semibold, 0.5)
    // The line in words, for the button it sits in to say: no flame, no abbreviations.
    readonly property int ruleCount: root.summary.activeRuleCount || 0
    readonly property int serviceCount: root.summary.activeServiceCount || 0
    readonly property string spokenText: (showsTime ? ["protected for " + PartnersFormat.elapsedWords(root.summary.protectionSince)] : [])
        .concat([ruleCount + (ruleCount === 1 ? " rule" : " rules"), serviceCount + (serviceCount === 1 ? " service" : " services")])
        .join(", ")

    spacing: 0

    Text {
        id: timeText
        textFormat: Text.PlainText
        objectName: "statsTime"
        visible: root.showsTime
        text: (root.flame ? "🔥 " : "") + (root.showsTime ? PartnersFormat.elapsedText(root.summary.protectionSince) : "")
        font: root.lineFont
        color: Theme.accentText
    }
    Text {
        textFormat: Text.PlainText
        visible: root.showsTime
        text: " · "
        font: root.lineFont
        color: Theme.alpha(Theme.textTertiary, 0.5)
    }
    Text {
        id: countsText
        textFormat: Text.PlainText
        objectName: "statsCounts"
        text: (root.summary.activeRuleCount || 0) + " RULES"
        font: root.lineFont
        color: Theme.textTertiary
    }
    Text {
        textFormat: Text.PlainText
        text: " · "
        font: root.lineFont
        color: Theme.alpha(Theme.textTertiary, 0.5)
    }
    Text {
        id: servicesText
        textFormat: Text.PlainText
        text: (root.summary.activeServiceCount || 0) + " SVC"
        font: root.lineFont
        color: Theme.textTertiary
    }
}
