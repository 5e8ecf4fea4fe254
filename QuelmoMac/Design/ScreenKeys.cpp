#include "ScreenKeys.h"

#include <QKeyEvent>
#include <QQuickWindow>

namespace quelmo {

ScreenKeysAttached* ScreenKeys::qmlAttachedProperties(QObject* object)
{
    return new ScreenKeysAttached(object);
}

bool ScreenKeys::press(QQuickItem* item)
{
    if (!item || !item->isVisible() || !item->isEnabled())
        return false;
    const QMetaObject* meta = item->metaObject();
    if (meta->indexOfMethod("click()") >= 0)
        return QMetaObject::invokeMethod(item, "click");
    if (meta->indexOfSignal("clicked()") >= 0)
        return QMetaObject::invokeMethod(item, "clicked");
    return false;
}

QKeySequence DesktopKeys::quitSequence()
{
    const QKeySequence platform(QKeySequence::Quit);
    return platform.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Q) : platform;
}

ScreenKeysAttached::ScreenKeysAttached(QObject* attachee)
    : QObject(attachee)
    , m_item(qobject_cast<QQuickItem*>(attachee))
{
    if (m_item)
        m_item->installEventFilter(this);
}

void ScreenKeysAttached::setPrimaryAction(QQuickItem* item)
{
    if (m_primary == item)
        return;
    m_primary = item;
    emit primaryActionChanged();
}

void ScreenKeysAttached::setBackAction(QQuickItem* item)
{
    if (m_back == item)
        return;
    m_back = item;
    emit backActionChanged();
}

void ScreenKeysAttached::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

bool ScreenKeysAttached::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (!m_enabled || !m_item || (modifiers & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // A focused button inside this screen is what Return means; else the main button.
        QQuickItem* focused = m_item->window() ? m_item->window()->activeFocusItem() : nullptr;
        if (focused && focused != m_item && focused->inherits("QQuickAbstractButton") && m_item->isAncestorOf(focused))
            return ScreenKeys::press(focused);
        return ScreenKeys::press(m_primary);
    }
    case Qt::Key_Escape:
        if (ScreenKeys::press(m_back))
            return true;
        if (isSignalConnected(QMetaMethod::fromSignal(&ScreenKeysAttached::escapePressed))) {
            emit escapePressed();
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool ScreenKeysAttached::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_item && event->type() == QEvent::KeyPress) {
        auto* keyEvent = static_cast<QKeyEvent*>(event);
        if (handleKey(keyEvent->key(), keyEvent->modifiers())) {
            keyEvent->accept();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quelmo
