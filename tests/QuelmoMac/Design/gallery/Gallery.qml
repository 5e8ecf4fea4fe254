import QtQuick
import QtQuick.Layouts
import Quelmo.Design

Window {
    width: 1280
    height: 1400
    color: Theme.background

    component Caption: Text {
        font: Theme.caption12
        color: Theme.textTertiary
    }

    component Card: Rectangle {
        default property alias content: inner.data
        property string title
        color: Theme.surface
        border.color: Theme.borderStrong
        border.width: 1
        radius: 10
        Layout.alignment: Qt.AlignTop
        implicitWidth: 300
        implicitHeight: inner.implicitHeight + 44
        Caption { x: 12; y: 8; text: parent.title }
        ColumnLayout {
            id: inner
            x: 12
            y: 30
            width: parent.width - 24
            spacing: 10
        }
    }

    GridLayout {
        x: 16
        y: 16
        width: parent.width - 32
        columns: 4
        columnSpacing: 12
        rowSpacing: 12

        Card {
            title: "Type scale"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            Text { text: "Display italic 48"; font: Theme.displayItalic48; color: Theme.textPrimary }
            Text { text: "Screen title 36"; font: Theme.displayItalic36; color: Theme.textPrimary }
            Text { text: "Serif 24 · Serif 20"; font: Theme.serif24; color: Theme.textPrimary }
            Text { text: "Headline 16 medium · body 16"; font: Theme.headline; color: Theme.textPrimary }
            Text { text: "Body 14 — secondary text"; font: Theme.body14; color: Theme.textSecondary }
            Text { text: "caption 12 · MONO 11 MEDIUM · mono 10"; font: Theme.mono11Medium; color: Theme.textTertiary }
        }

        Card {
            title: "Palette"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: ["background", "backgroundAlt", "surface", "accent", "accentTint", "textPrimary",
                            "textSecondary", "textTertiary", "border", "borderStrong", "danger", "warning",
                            "warningStrong", "info", "inverse", "warmSurface", "warmSurfaceStrong",
                            "dangerStrong", "success"]
                    Column {
                        required property string modelData
                        spacing: 2
                        Rectangle {
                            width: 56; height: 28; radius: 4
                            color: Theme[modelData]
                            border.color: Theme.border
                        }
                        Text { text: modelData; font: Theme.monoFont(8); color: Theme.textTertiary; width: 56; elide: Text.ElideRight }
                    }
                }
            }
        }

        Card {
            title: "Buttons"
            Layout.fillWidth: true
            QuelmoPrimaryButton { text: "Continue" }
            QuelmoPrimaryButton { text: "Sign out"; isDestructive: true }
            QuelmoPrimaryButton { text: "Disabled"; enabled: false }
            QuelmoPrimaryButton { text: "Busy"; enabled: false; isBusy: true }
            QuelmoSecondaryButton { text: "Not now" }
            QuelmoSecondaryButton { text: "Remove"; isDestructive: true }
            QuelmoSecondaryButton { text: "Info colour"; color: Theme.info }
            QuelmoTextButton { text: "Skip for now" }
        }

        Card {
            title: "Header buttons, toggles, pills"
            Layout.fillWidth: true
            Row {
                spacing: 8
                MacBackButton {}
                MacRefreshButton {}
                MacRefreshButton { isLoading: true }
            }
            Row {
                spacing: 12
                MiniToggle { isOn: true }
                MiniToggle { isOn: false }
                MiniToggle { isOn: true; implicitWidth: 28; implicitHeight: 16; knobSize: 12 }
            }
            // The keyboard's focus ring as it shows on a switch, a badge and a button.
            Row {
                spacing: 14
                component Focused: Item { property bool visualFocus: true; anchors.fill: parent }
                MiniToggle { isOn: true; FocusRing { target: f1; radius: height / 2 } Focused { id: f1 } }
                MiniToggle { isOn: false; FocusRing { target: f2; radius: height / 2 } Focused { id: f2 } }
                ScheduleBadge { anchors.verticalCenter: parent.verticalCenter; FocusRing { target: f3; radius: 3 } Focused { id: f3 } }
                MacBackButton { FocusRing { target: f4; radius: 9 } Focused { id: f4 } }
            }
            // A text field, and one with the keyboard's focus: the ring around its box.
            Row {
                spacing: 14
                QuelmoTextField { width: 120; placeholderText: "example.com" }
                QuelmoTextField {
                    width: 120
                    text: "Alex Rivera"
                    Item { id: f5; property bool visualFocus: true }
                    FocusRing { target: f5; cornerRadius: 4 }
                }
            }
            QuelmoToggleRow { title: "Protection alerts"; description: "Tell partners when protection is switched off or the app is removed."; isOn: true }
            QuelmoToggleRow { title: "Blocklist changes"; isOn: false }
            Row {
                spacing: 8
                StatusPill { status: "on" }
                StatusPill { status: "off" }
                StatusPill { status: "transition"; from: true; to: false }
                StatusPill { status: "transition"; from: false; to: true; tintColor: Theme.info }
            }
        }

        Card {
            title: "Streaks"
            Layout.fillWidth: true
            StreakGridView {
                Layout.alignment: Qt.AlignHCenter
                monthLabel: galleryData.monthLabel
                dayStatuses: galleryData.month
                dotSize: 14
                rowSpacing: 6
                cornerRadius: 3
            }
            WeekStripView {
                Layout.alignment: Qt.AlignHCenter
                weekStatuses: galleryData.week
                dotSize: 14
                cornerRadius: 3
                columnSpacing: 10
            }
            WeekStripView {
                Layout.alignment: Qt.AlignHCenter
                weekStatuses: galleryData.weekFailing
                dotSize: 14
                cornerRadius: 3
                columnSpacing: 10
            }
        }

        Card {
            title: "Labels and badges"
            Layout.fillWidth: true
            SectionLabel { text: "Partners"; count: 3 }
            SectionLabel { text: "Recent activity" }
            SectionLabel { text: "Count 12345"; count: 12345 }
            TimestampLabel { date: galleryData.addedAt }
            Row {
                spacing: 6
                ScheduleBadge {}
                ScheduleBadge { summary: "M-F 9A-5P" }
                ScheduleBadge { summary: "S-S 10:30A-10P"; isActive: false; readOnly: true }
            }
            Row {
                spacing: 8
                CachedAsyncImage {
                    width: 24; height: 24; cornerRadius: 5
                    url: galleryData.imageUrl
                    placeholder: Rectangle { width: 24; height: 24; radius: 5; color: Theme.alpha(Theme.inverse, 0.12) }
                }
                CachedAsyncImage {
                    width: 24; height: 24; cornerRadius: 5
                    placeholder: Rectangle { width: 24; height: 24; radius: 5; color: Theme.alpha(Theme.inverse, 0.12) }
                }
                Caption { text: "favicon · placeholder" }
            }
        }

        Card {
            title: "Avatars"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            Row {
                spacing: 10
                UserAvatarView { avatarId: "owl"; initials: "AB"; size: 44; isActive: true }
                UserAvatarView { avatarId: "Owl"; initials: "AB"; size: 44; isActive: false }
                UserAvatarView { initials: "QM"; size: 44 }
                UserAvatarView { avatarId: "fox"; initials: "FX"; size: 20; isActive: true }
            }
            AvatarPickerView { Layout.fillWidth: true; selectedAvatar: "panda" }
        }

        Card {
            title: "Mascot, empty state, shimmer"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Image { source: Icons.source("QuelmoAppIcon"); sourceSize.width: 96; anchors.verticalCenter: parent.verticalCenter }
                GhostMascotView { isConnected: true }
                GhostMascotView { }
            }
            EmptyStateView { icon: "person.2"; headline: "No partners yet"; caption: "Invite someone you trust to keep you accountable." }
            Shimmer {
                Column {
                    spacing: 6
                    Rectangle { width: 260; height: 14; radius: 4; color: Theme.alpha(Theme.textPrimary, 0.15) }
                    Rectangle { width: 180; height: 14; radius: 4; color: Theme.alpha(Theme.textPrimary, 0.15) }
                }
            }
        }

        Card {
            title: "Hover modifiers (resting) and flow layout"
            Layout.fillWidth: true
            Rectangle {
                implicitWidth: 160; implicitHeight: 28; color: "transparent"
                HoverHighlight { cornerRadius: 6; hoverColor: Theme.alpha(Theme.textPrimary, 0.06) }
                HoverTint { id: tint; defaultColor: Theme.textSecondary; hoverColor: Theme.textPrimary }
                Text { anchors.centerIn: parent; text: "Hover me"; color: tint.color; font: Theme.body14 }
            }
            FlowLayout {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: ["facebook.com", "reddit.com", "x.com", "youtube.com", "news.ycombinator.com", "tiktok.com"]
                    Rectangle {
                        required property string modelData
                        implicitWidth: chip.implicitWidth + 16
                        implicitHeight: chip.implicitHeight + 8
                        radius: 6
                        color: "transparent"
                        border.color: Theme.borderStrong
                        Text { id: chip; anchors.centerIn: parent; text: parent.modelData; font: Theme.mono10; color: Theme.textSecondary }
                    }
                }
            }
        }

        Card {
            title: "Address to open by hand (long: scrolls in its box)"
            Layout.fillWidth: true
            ManualAddressView {
                Layout.fillWidth: true
                address: "https://quelmo.example/login?provider=google&state=" + "Xq3v9bUa0kR2mJtW7yLcHn4pZsE1dGfA6oViTuYeBw8".repeat(4)
            }
        }

        Card {
            title: "Icons"
            Layout.fillWidth: true
            Layout.columnSpan: 2
            Flow {
                Layout.fillWidth: true
                spacing: 10
                Repeater {
                    model: Icons.names()
                    Column {
                        required property string modelData
                        width: 52
                        spacing: 2
                        SymbolIcon {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: parent.modelData
                            size: 20
                            color: Theme.textPrimary
                        }
                        Text {
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: parent.modelData
                            font: Theme.monoFont(6)
                            color: Theme.textTertiary
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
    }
}
