#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariantMap>

class QQuickItem;

namespace quelmo {

// How the focus came, for the focus ring (FocusRing). Qt shows a control's ring (`visualFocus`)
// only when Tab, Backtab or a shortcut put the focus there; a page that the program shows after a
// key gives its main control the focus itself, and says how:
//
//     continueButton.forceActiveFocus(KeyboardFocus.reason())
//
// and a sheet opened by a key rings the control it focuses (`KeyboardFocus.ring(item)`). Tab or
// Backtab on a control that is the window's only stop gives it the focus again from the keyboard,
// so its ring shows (Qt leaves a focus that does not move as it was).
//
// A page opened takes the keyboard with `KeyboardFocus.enterPage(page)`: the control the page
// chose (its focus child), else its first control (its back button), so that a screen reader says
// where the keyboard is; a page without a control keeps it itself, named by its title. Qt moves
// the focus on Tab only from a control that takes Tab, or from the window's top: a page's root
// that has the focus passes Tab up to the window, which would start again at its first control
// (the sidebar). After a key, the next Tab goes on from the page instead.
// Going back, `returnTo(page, place)` gives the keyboard to the control that opened the page,
// found by the place `focusPlace(page)` gave before it opened (a page built anew finds it again),
// scrolled into view before its ring shows. A screen that moves between pages keeps those places
// in a `PageTrail`, so every screen goes back the same way.
//
// A control that goes away while it has the keyboard hands it on to a named successor, never to
// nothing: a row's button that removes the row calls `handOver(list, addButton)` first (the next
// row's control of the same name takes the keyboard, else the previous one's, else the add
// control); a closed sheet gives it back to its opener (QuelmoSheet); a part of a page that
// closes gives it to the control that opened it (`give(opener)`).
class KeyboardFocus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit KeyboardFocus(QObject* parent = nullptr) : QObject(parent) {}

    // From now on, in every window of the process: follows the person's last input and rings the
    // only stop on Tab. Once per process (prepareDesignEngine calls it).
    static void follow();

    // The person's last input was a key, not the pointer: a focus given now comes from the keyboard.
    static bool lastInputWasKey();
    // For a focus the program moves now: Qt::TabFocusReason after a key (the ring shows), else
    // Qt::OtherFocusReason.
    static Qt::FocusReason reasonNow();

    // `item` has the focus; after a key it has it again from the keyboard, so its ring shows (the
    // control a sheet gives the focus to when a key opened it).
    static void giveAgainAfterKey(QQuickItem* item);

    Q_INVOKABLE bool fromKeyboard() const { return lastInputWasKey(); }
    Q_INVOKABLE int reason() const { return reasonNow(); }
    Q_INVOKABLE void ring(QQuickItem* item) const { giveAgainAfterKey(item); }
    // `page`, shown now, takes the keyboard: its chosen control, else its first; after a key,
    // with the ring, and Tab and Backtab go on from there.
    Q_INVOKABLE void enterPage(QQuickItem* page) const;
    // Where the keyboard is inside `page`: {name, index} of the focused control among the shown
    // ones of its name (among all, when its list is hidden for a moment while it loads anew);
    // empty when the focus is elsewhere or on a control without a name.
    Q_INVOKABLE QVariantMap focusPlace(QQuickItem* page) const;
    // `page` takes the keyboard, and the control at `place` in it takes it as soon as it is shown
    // (a page built anew shows its rows when its load ends, a list built anew again), from the
    // keyboard after a key, so with its ring. Given up when the keyboard or the pointer is used
    // first, or another control takes the keyboard.
    Q_INVOKABLE void returnTo(QQuickItem* page, const QVariantMap& place) const;
    // The page `flickable` scrolls by keyboard (KeyboardScroll.h); ScrollToFocus marks its own.
    Q_INVOKABLE void scrollByKeys(QQuickItem* flickable) const;
    // `control` takes the keyboard from the program, after a key with its ring, and is scrolled
    // into view (the opener of a part of the page that closed: a reply box, a name editor).
    Q_INVOKABLE void give(QQuickItem* control) const;
    // The control with the keyboard inside `list` is going away (its row is being removed): once
    // it is gone, the control of the same name now at its place takes the keyboard (the next
    // row's), else the one before it (the last row's), else `fallback` (the list's add control).
    // Nothing when the keyboard is not in `list`; given up on the next input.
    Q_INVOKABLE void handOver(QQuickItem* list, QQuickItem* fallback) const;
    // Scrolls the pages around `item` (the Flickables ScrollToFocus follows) so that it shows
    // whole, with its focus ring and `margin` around it; after a key, keeps it so while its page
    // settles (rows or pictures that load above it), until the next input.
    Q_INVOKABLE void bringIntoView(QQuickItem* item, qreal margin = 8) const;

    static void scrollIntoView(QQuickItem* item, qreal margin);
};

} // namespace quelmo
