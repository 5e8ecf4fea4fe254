#include "KeyboardFocus.h"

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
        const QVariant visualFocus = item->property("visualFocus");
        if (!visualFocus.isValid() || visualFocus.toBool() || item->nextItemInFocusChain(forward) != item)
            return false;
        item->setFocus(false);
        item->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        key->accept();
        return true;
    }
};

} // namespace

void KeyboardFocus::follow()
{
    static InputFollower* follower = nullptr;
    if (follower || !QCoreApplication::instance())
        return;
    follower = new InputFollower;
    follower->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(follower);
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
