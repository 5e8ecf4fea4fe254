#include "ScreenKeys.h"

#include "ApplicationFilter.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>

namespace quelmo {
namespace {

bool isReturn(const QKeyEvent* event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Alt+Left, and the Back key of keyboards that have one: the desktop's "go back".
bool isBackKey(int key, Qt::KeyboardModifiers modifiers)
{
    return (key == Qt::Key_Left && modifiers == Qt::AltModifier)
        || (key == Qt::Key_Back && modifiers == Qt::NoModifier);
}

// Sees each key on its way to the focused item, before the item's own handling, and hands a
// button Return as the Space it understands: pressed on the key's press, clicked (and toggled,
// for a checkable one) on its release, exactly as Space does.
class ReturnPressesButtons : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        auto* item = qobject_cast<QQuickItem*>(watched);
        if (!isReturn(key) || !item || !item->hasActiveFocus() || !item->isEnabled()
            || !item->inherits("QQuickAbstractButton"))
            return false;
        const auto* keys = qobject_cast<ScreenKeysAttached*>(qmlAttachedPropertiesObject<ScreenKeys>(item, false));
        if (keys && !keys->returnPresses())
            return false;
        QKeyEvent space(key->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
        QCoreApplication::sendEvent(item, &space);
        key->accept();
        return true;
    }
};

// The focused item is a field the user is typing in and it holds text: a key that would leave the
// page (and lose the text with it) is left alone.
bool typingInto(const QQuickItem* item)
{
    QQuickItem* focused = item && item->window() ? item->window()->activeFocusItem() : nullptr;
    if (!focused || !(focused->inherits("QQuickTextEdit") || focused->inherits("QQuickTextInput")))
        return false;
    return !focused->property("readOnly").toBool() && !focused->property("text").toString().isEmpty();
}

} // namespace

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

QQuickItem* ScreenKeys::shownBackButton(QQuickItem* root)
{
    if (!root || !root->isVisible())
        return nullptr;
    QQuickItem* found = nullptr;
    const QList<QQuickItem*> children = root->childItems();
    for (QQuickItem* child : children) {
        if (!child->isVisible())
            continue;
        const auto* keys = qobject_cast<ScreenKeysAttached*>(qmlAttachedPropertiesObject<ScreenKeys>(child, false));
        if (keys && keys->goesBack()) {
            if (child->isEnabled())
                found = child;
        } else if (QQuickItem* inner = shownBackButton(child)) {
            found = inner;
        }
    }
    return found;
}

void ScreenKeys::pressFocusedButtonsOnReturn()
{
    installApplicationFilterOnce<ReturnPressesButtons>();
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

void ScreenKeysAttached::setGoesBack(bool goesBack)
{
    if (m_goesBack == goesBack)
        return;
    m_goesBack = goesBack;
    emit goesBackChanged();
}

void ScreenKeysAttached::setBackSearch(QQuickItem* item)
{
    if (m_backSearch == item)
        return;
    m_backSearch = item;
    emit backSearchChanged();
}

void ScreenKeysAttached::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit enabledChanged();
}

void ScreenKeysAttached::setReturnPresses(bool presses)
{
    if (m_returnPresses == presses)
        return;
    m_returnPresses = presses;
    emit returnPressesChanged();
}

bool ScreenKeysAttached::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    if (!m_enabled || !m_item)
        return false;
    modifiers &= ~Qt::KeypadModifier;
    // A way back leaves the page: not while a draft is being typed on it.
    const auto leaveBy = [this](QQuickItem* button) { return !typingInto(m_item) && ScreenKeys::press(button); };
    const auto shownBack = [this] { return m_backSearch ? ScreenKeys::shownBackButton(m_backSearch) : nullptr; };
    if (isBackKey(key, modifiers))
        return leaveBy(m_back) || leaveBy(shownBack());
    if (modifiers != Qt::NoModifier)
        return false;
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A focused button has taken Return already (pressFocusedButtonsOnReturn).
        return ScreenKeys::press(m_primary);
    case Qt::Key_Escape:
        if (leaveBy(m_back))
            return true;
        if (isSignalConnected(QMetaMethod::fromSignal(&ScreenKeysAttached::escapePressed))) {
            emit escapePressed();
            return true;
        }
        return leaveBy(shownBack());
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
