#include "KeyboardFocus.h"

#include "ApplicationFilter.h"
#include "KeyboardScroll.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace quelmo {
namespace {

bool g_lastInputWasKey = false;
// The page that a key opened last (enterPage); Tab goes on from it while it has the focus.
QPointer<QQuickItem> g_enteredPage;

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
            return ringTheOnlyStop(watched, static_cast<QKeyEvent*>(event))
                || tabOnFromPage(watched, static_cast<QKeyEvent*>(event));
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            g_lastInputWasKey = false;
            g_enteredPage = nullptr;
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

    // Tab that reached the window's top unused while the page a key opened (or an item in it that
    // takes no Tab) has the focus: the next control is the one after it, not the window's first.
    static bool tabOnFromPage(QObject* watched, QKeyEvent* key)
    {
        bool forward = true;
        auto* root = qobject_cast<QQuickItem*>(watched);
        if (!root || !g_enteredPage || !isTab(key, &forward) || !root->window() || root->window()->contentItem() != root)
            return false;
        QQuickItem* focused = root->window()->activeFocusItem();
        if (!focused || focused == root || focused->activeFocusOnTab())
            return false;
        const QQuickItem* up = focused;
        while (up && up != g_enteredPage)
            up = up->parentItem();
        if (!up)
            return false;
        QQuickItem* next = focused->nextItemInFocusChain(forward);
        if (!next || next == focused)
            return false;
        next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        key->accept();
        return true;
    }
};

// The shown, enabled items named `name` inside `root`, in the order of the item tree.
void collectShown(QQuickItem* root, const QString& name, QList<QQuickItem*>* out)
{
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible() || !child->isEnabled())
            continue;
        if (child->objectName() == name)
            out->append(child);
        collectShown(child, name, out);
    }
}

QQuickItem* shownAt(QQuickItem* page, const QVariantMap& place)
{
    QList<QQuickItem*> named;
    collectShown(page, place.value(QStringLiteral("name")).toString(), &named);
    const int index = place.value(QStringLiteral("index")).toInt();
    return index < named.size() ? named.at(index) : nullptr;
}

bool isInside(const QQuickItem* item, const QQuickItem* ancestor)
{
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

// Waits for the control at `place` in `page` to be shown, then gives it the keyboard; given up
// when the focus moves to a control, the input changes from keys to the pointer, or after a while.
class PendingReturn : public QObject {
public:
    PendingReturn(QQuickItem* page, QVariantMap place)
        : QObject(page)
        , m_page(page)
        , m_place(std::move(place))
        , m_byKey(g_lastInputWasKey)
    {
        m_waited.start();
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, &PendingReturn::look);
        m_timer.start();
    }

private:
    void look()
    {
        QQuickWindow* window = m_page->window();
        QQuickItem* focused = window ? window->activeFocusItem() : nullptr;
        const bool stillOnPage = focused && isInside(focused, m_page) && !focused->activeFocusOnTab();
        if (!stillOnPage || m_byKey != g_lastInputWasKey || m_waited.hasExpired(15000)) {
            deleteLater();
            return;
        }
        if (QQuickItem* control = shownAt(m_page, m_place)) {
            control->forceActiveFocus(m_byKey ? Qt::TabFocusReason : Qt::OtherFocusReason);
            deleteLater();
        }
    }

    QQuickItem* m_page;
    QVariantMap m_place;
    bool m_byKey;
    QElapsedTimer m_waited;
    QTimer m_timer;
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

void KeyboardFocus::enterPage(QQuickItem* page) const
{
    if (!page)
        return;
    page->forceActiveFocus(reasonNow());
    g_enteredPage = g_lastInputWasKey ? page : nullptr;
}

QVariantMap KeyboardFocus::focusPlace(QQuickItem* page) const
{
    QQuickItem* focused = page && page->window() ? page->window()->activeFocusItem() : nullptr;
    if (!focused || focused == page || focused->objectName().isEmpty() || !isInside(focused, page))
        return {};
    QList<QQuickItem*> named;
    collectShown(page, focused->objectName(), &named);
    const int index = named.indexOf(focused);
    if (index < 0)
        return {};
    return {{QStringLiteral("name"), focused->objectName()}, {QStringLiteral("index"), index}};
}

void KeyboardFocus::returnTo(QQuickItem* page, const QVariantMap& place) const
{
    if (!page)
        return;
    enterPage(page);
    if (place.isEmpty())
        return;
    if (QQuickItem* control = shownAt(page, place)) {
        control->forceActiveFocus(reasonNow());
        return;
    }
    new PendingReturn(page, place);
}

void KeyboardFocus::scrollByKeys(QQuickItem* flickable) const
{
    KeyboardScroll::mark(flickable);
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
