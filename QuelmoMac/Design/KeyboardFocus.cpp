#include "KeyboardFocus.h"

#include "ApplicationFilter.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

namespace quelmo {
namespace {

bool g_lastInputWasKey = false;

bool isTab(const QKeyEvent* key, bool* forward)
{
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    if (key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier))) {
        *forward = false;
        return true;
    }
    *forward = true;
    return key->key() == Qt::Key_Tab;
}

// A control (it has `visualFocus`) whose focus shows no ring.
bool showsNoRing(const QQuickItem* item)
{
    const QVariant visualFocus = item->property("visualFocus");
    return visualFocus.isValid() && !visualFocus.toBool();
}

// Qt keeps a focus that is given again as it was: taken and given, it comes for `reason`.
void giveAgain(QQuickItem* item, Qt::FocusReason reason)
{
    item->setFocus(false);
    item->forceActiveFocus(reason);
}

// Sees every input event before it is delivered.
class InputFollower : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            g_lastInputWasKey = true;
            return ringTheOnlyStop(watched, static_cast<QKeyEvent*>(event));
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            g_lastInputWasKey = false;
            return false;
        default:
            return false;
        }
    }

private:
    // Tab from the only control that takes it would leave the focus where it is, without the ring
    // that a control shows only for a focus given by Tab: give it again, from the keyboard.
    static bool ringTheOnlyStop(QObject* watched, QKeyEvent* key)
    {
        bool forward = true;
        auto* item = qobject_cast<QQuickItem*>(watched);
        if (!item || !isTab(key, &forward) || !item->hasActiveFocus() || !item->activeFocusOnTab())
            return false;
        if (!showsNoRing(item) || item->nextItemInFocusChain(forward) != item)
            return false;
        giveAgain(item, forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        key->accept();
        return true;
    }
};

} // namespace

void KeyboardFocus::follow()
{
    installApplicationFilterOnce<InputFollower>();
}

void KeyboardFocus::giveAgainAfterKey(QQuickItem* item)
{
    if (g_lastInputWasKey && item && item->hasActiveFocus() && showsNoRing(item))
        giveAgain(item, Qt::TabFocusReason);
}

bool KeyboardFocus::lastInputWasKey()
{
    return g_lastInputWasKey;
}

Qt::FocusReason KeyboardFocus::reasonNow()
{
    return g_lastInputWasKey ? Qt::TabFocusReason : Qt::OtherFocusReason;
}

} // namespace quelmo
