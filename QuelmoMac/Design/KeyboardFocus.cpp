#include "KeyboardFocus.h"

#include "AccessibleItems.h"
#include "ApplicationFilter.h"
#include "KeyboardScroll.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>

#include <functional>

namespace quelmo {
namespace {

bool g_lastInputWasKey = false;
// Counts the person's inputs (keys, presses, wheel turns): a wait for the focus ends at the next.
quint64 g_inputs = 0;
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
            ++g_inputs;
            g_lastInputWasKey = true;
            return ringTheOnlyStop(watched, static_cast<QKeyEvent*>(event))
                || tabOnFromPage(watched, static_cast<QKeyEvent*>(event));
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            ++g_inputs;
            g_lastInputWasKey = false;
            g_enteredPage = nullptr;
            return false;
        case QEvent::Wheel:
            ++g_inputs;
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

// The enabled items named `name` inside `root`, in the order of the item tree; `hiddenToo`: those
// not shown as well.
void collectNamed(QQuickItem* root, const QString& name, QList<QQuickItem*>* out, bool hiddenToo = false)
{
    for (QQuickItem* child : root->childItems()) {
        if ((!hiddenToo && !child->isVisible()) || !child->isEnabled())
            continue;
        if (child->objectName() == name)
            out->append(child);
        collectNamed(child, name, out, hiddenToo);
    }
}

QQuickItem* shownAt(QQuickItem* page, const QVariantMap& place)
{
    QList<QQuickItem*> named;
    collectNamed(page, place.value(QStringLiteral("name")).toString(), &named);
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

// Runs `step` every 50 ms until it says it is done, the person's next input, or 15 s: a focus
// that waits for a page's load, a row's removal or a layout.
class FocusWait : public QObject {
public:
    FocusWait(QObject* owner, std::function<bool()> step)
        : QObject(owner)
        , m_step(std::move(step))
        , m_inputs(g_inputs)
    {
        m_waited.start();
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_inputs != g_inputs || m_waited.hasExpired(15000) || m_step())
                deleteLater();
        });
        m_timer.start();
    }

private:
    std::function<bool()> m_step;
    quint64 m_inputs;
    QElapsedTimer m_waited;
    QTimer m_timer;
};

Qt::FocusReason reasonFor(bool byKey)
{
    return byKey ? Qt::TabFocusReason : Qt::OtherFocusReason;
}

// Keeps the control `find` names (none while it is not shown) in view while its page settles (a
// page shown again, rows that load above it, a list built anew), until the person's next input.
// `Regive`: the keyboard goes to it, and back to it when the list it is in is built anew; it ends
// when another control has the keyboard. Else it ends when the control no longer has it.
class FocusKeeper : public QObject {
public:
    enum Keeping { InView, Regive };
    FocusKeeper(QQuickItem* page, std::function<QQuickItem*()> find, Keeping keeping, Qt::FocusReason reason, qreal margin = 8)
        : QObject(page)
        , m_page(page)
        , m_find(std::move(find))
        , m_keeping(keeping)
        , m_reason(reason)
        , m_margin(margin)
        , m_inputs(g_inputs)
    {
        m_waited.start();
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, &FocusKeeper::keep);
        m_timer.start();
        if (QQuickItem* control = m_find())
            give(control);
    }

private:
    void give(QQuickItem* control)
    {
        m_given = control;
        if (!control->hasActiveFocus())
            control->forceActiveFocus(m_reason);
        if (control->isVisible())
            KeyboardFocus::scrollIntoView(control, m_margin);
    }

    bool ended() const
    {
        if (!m_page || m_inputs != g_inputs || m_waited.hasExpired(15000))
            return true;
        if (m_keeping == InView)
            return !m_given || !m_given->hasActiveFocus();
        QQuickItem* focused = m_page->window() ? m_page->window()->activeFocusItem() : nullptr;
        return focused && focused != m_given && focused->activeFocusOnTab();
    }

    void keep()
    {
        if (ended()) {
            deleteLater();
            return;
        }
        if (QQuickItem* control = m_find())
            give(control);
    }

    QPointer<QQuickItem> m_page;
    std::function<QQuickItem*()> m_find;
    Keeping m_keeping;
    Qt::FocusReason m_reason;
    qreal m_margin;
    quint64 m_inputs;
    QPointer<QQuickItem> m_given;
    QElapsedTimer m_waited;
    QTimer m_timer;
};

// The page `control` lies on: its nearest ancestor that a key can scroll, else its window's.
QQuickItem* pageOf(QQuickItem* control)
{
    for (QQuickItem* up = control->parentItem(); up; up = up->parentItem()) {
        if (KeyboardScroll::isMarked(up))
            return up;
    }
    return control->window() ? control->window()->contentItem() : control->parentItem();
}

// `control` takes the keyboard and is kept in view while its page settles.
void giveInView(QQuickItem* control, Qt::FocusReason reason, qreal margin = 8)
{
    QPointer<QQuickItem> given(control);
    new FocusKeeper(pageOf(control), [given] { return given.data(); }, FocusKeeper::InView, reason, margin);
}

// The FocusRing drawn for `item`: inside it, or inside a box around it (a text field's).
QQuickItem* ringOf(QQuickItem* item, const QQuickItem* stop)
{
    for (QQuickItem* around = item; around && around != stop; around = around->parentItem()) {
        for (QQuickItem* child : around->childItems()) {
            if (child->objectName() == QLatin1String("focusRing")
                && child->property("target").value<QQuickItem*>() == item)
                return child;
        }
    }
    return nullptr;
}

// Scrolls `flickable` so that `item` inside it, with its ring, is in view.
void scrollTo(QQuickItem* flickable, QQuickItem* item, qreal margin)
{
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    if (!content)
        return;
    // What must be seen (the item and its ring), and where it is brought to: the item with
    // `margin` around it, the ring with a little space.
    const qreal itemTop = item->mapToItem(content, QPointF(0, 0)).y();
    qreal needTop = itemTop;
    qreal needBottom = itemTop + item->height();
    qreal wantTop = needTop - margin;
    qreal wantBottom = needBottom + margin;
    if (QQuickItem* ring = ringOf(item, content)) {
        const qreal ringTop = ring->mapToItem(content, QPointF(0, 0)).y();
        needTop = std::min(needTop, ringTop);
        needBottom = std::max(needBottom, ringTop + ring->height());
        wantTop = std::min(wantTop, needTop - 2);
        wantBottom = std::max(wantBottom, needBottom + 2);
    }
    const qreal view = flickable->height();
    const qreal now = flickable->property("contentY").toDouble();
    const qreal top = flickable->property("originY").toDouble();
    const qreal end = std::max(top, top + flickable->property("contentHeight").toDouble() - view);
    if (needTop < now)
        flickable->setProperty("contentY", std::clamp(wantTop, top, end));
    else if (needBottom > now + view)
        flickable->setProperty("contentY", std::clamp(wantBottom - view, top, end));
}

// `page` takes the keyboard: the control it chose for it (its focus child), else the page
// itself, from which Tab goes on after a key.
void takeKeyboard(QQuickItem* page)
{
    showAsPage(page);
    page->forceActiveFocus(KeyboardFocus::reasonNow());
    g_enteredPage = KeyboardFocus::lastInputWasKey() ? page : nullptr;
}

// The first control that Tab reaches inside `page`, or null.
QQuickItem* firstControlIn(QQuickItem* page)
{
    QQuickItem* next = page->nextItemInFocusChain(true);
    return next && next != page && isInside(next, page) ? next : nullptr;
}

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
    // A stack of pages is entered at its top page, the one named; the stack says nothing of its
    // own ("layered pane").
    if (page->inherits("QQuickStackView")) {
        if (auto* top = page->property("currentItem").value<QQuickItem*>()) {
            hideFromScreenReader(page);
            page = top;
        }
    }
    // A page that chose no control for the keyboard gives it to its first one; a page without
    // controls keeps it, named by its title. The control takes it at once, never the page first:
    // a screen reader says the page around it with it, while a focus that passes through the page
    // is a second announcement of the page, which a busy screen reader says twice or drops.
    QQuickItem* chosen = page;
    while (chosen->flags().testFlag(QQuickItem::ItemIsFocusScope) && chosen->scopedFocusItem())
        chosen = chosen->scopedFocusItem();
    if (chosen == page || !chosen->activeFocusOnTab() || !chosen->isVisible() || !chosen->isEnabled()) {
        if (QQuickItem* first = firstControlIn(page)) {
            showAsPage(page);
            first->forceActiveFocus(reasonNow());
            g_enteredPage = KeyboardFocus::lastInputWasKey() ? page : nullptr;
            return;
        }
    }
    takeKeyboard(page);
}

QVariantMap KeyboardFocus::focusPlace(QQuickItem* page) const
{
    QQuickItem* focused = page && page->window() ? page->window()->activeFocusItem() : nullptr;
    if (!focused || focused == page || focused->objectName().isEmpty() || !isInside(focused, page))
        return {};
    // A list hidden for a moment while it loads anew (a spinner in its place) keeps the keyboard
    // on its control: its place is where it will show again.
    QList<QQuickItem*> named;
    collectNamed(page, focused->objectName(), &named, !focused->isVisible());
    const int index = named.indexOf(focused);
    if (index < 0)
        return {};
    return {{QStringLiteral("name"), focused->objectName()}, {QStringLiteral("index"), index}};
}

void KeyboardFocus::returnTo(QQuickItem* page, const QVariantMap& place) const
{
    if (!page)
        return;
    if (place.isEmpty()) {
        enterPage(page);
        return;
    }
    // The page holds the keyboard until the control at the place is shown.
    takeKeyboard(page);
    // The place, not the control: a page built anew shows its rows again as new items.
    QPointer<QQuickItem> shown(page);
    new FocusKeeper(page, [shown, place] { return shown ? shownAt(shown, place) : nullptr; }, FocusKeeper::Regive, reasonNow());
}

void KeyboardFocus::give(QQuickItem* control) const
{
    if (control)
        giveInView(control, reasonNow());
}

void KeyboardFocus::handOver(QQuickItem* list, QQuickItem* fallback) const
{
    QQuickItem* going = list && list->window() ? list->window()->activeFocusItem() : nullptr;
    if (!going || !isInside(going, list))
        return;
    const QVariantMap place = focusPlace(list);
    if (place.isEmpty())
        return;
    const bool byKey = g_lastInputWasKey;
    QPointer<QQuickItem> control(going);
    QPointer<QQuickItem> scope(list);
    QPointer<QQuickItem> last(fallback);
    new FocusWait(list, [control, scope, last, place, byKey] {
        if (!scope)
            return true;
        if (control && control->isVisible() && isInside(control, scope))
            return false; // still there (its removal is under way, or refused)
        QList<QQuickItem*> named;
        collectNamed(scope, place.value(QStringLiteral("name")).toString(), &named);
        const int index = place.value(QStringLiteral("index")).toInt();
        QQuickItem* next = named.isEmpty() ? last.data() : named.at(std::min<qsizetype>(index, named.size() - 1));
        if (!next || !next->isVisible() || !next->isEnabled())
            return false; // a list being built anew
        giveInView(next, reasonFor(byKey));
        return true;
    });
}

void KeyboardFocus::bringIntoView(QQuickItem* item, qreal margin) const
{
    // After a key, what loads meanwhile (rows above it, pictures) moves it out of view no more.
    if (g_lastInputWasKey && item && item->hasActiveFocus())
        giveInView(item, Qt::TabFocusReason, margin);
    else
        scrollIntoView(item, margin);
}

void KeyboardFocus::scrollIntoView(QQuickItem* item, qreal margin)
{
    // Innermost first: an inner page brings the item into its view, then the outer one brings
    // that part of the inner page into its own.
    for (QQuickItem* up = item ? item->parentItem() : nullptr; up; up = up->parentItem()) {
        if (KeyboardScroll::isMarked(up) && up->isVisible())
            scrollTo(up, item, margin);
    }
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
