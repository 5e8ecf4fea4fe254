#pragma once

#include <QObject>
#include <QQmlEngine>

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
};

} // namespace quelmo
