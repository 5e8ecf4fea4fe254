#include "KeyboardScroll.h"

#include "ApplicationFilter.h"

#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <queue>

namespace quelmo {
namespace {

constexpr const char* kMark = "_quelmoScrollsByKeys";
constexpr double kLine = 40;

// The first marked, shown Flickable inside `root` (breadth first, so the page's own before any
// nested one), leaving out the subtree of `skip`.
QQuickItem* markedInside(QQuickItem* root, const QQuickItem* skip)
{
    std::queue<QQuickItem*> waiting;
    waiting.push(root);
    while (!waiting.empty()) {
        QQuickItem* item = waiting.front();
        waiting.pop();
        if (item == skip || !item->isVisible())
            continue;
        if (KeyboardScroll::isMarked(item))
            return item;
        for (QQuickItem* child : item->childItems())
            waiting.push(child);
    }
    return nullptr;
}

bool isPopupItem(const QQuickItem* item)
{
    return item->parentItem() && item->parentItem()->inherits("QQuickOverlay");
}

// The page that `focused` is on, looked for up to `top` (a window's root or a popup's item), or
// null when the focus is in a text field. A page under a popup is not the popup's: `top` is
// where its own keys end.
QQuickItem* pageOf(QQuickItem* focused, const QQuickItem* top)
{
    if (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit"))
        return nullptr;
    const QQuickItem* searched = nullptr;
    for (QQuickItem* up = focused; up; up = up->parentItem()) {
        if (isPopupItem(up) && up != top)
            return nullptr;
        if (QQuickItem* found = markedInside(up, searched))
            return found;
        if (up == top)
            return nullptr;
        searched = up;
    }
    return nullptr;
}

bool wholeInView(const QQuickItem* flickable, const QQuickItem* item)
{
    const QRectF box = item->mapRectToItem(flickable, QRectF(0, 0, item->width(), item->height()));
    return box.top() >= -0.5 && box.bottom() <= flickable->height() + 0.5;
}

// A control of `flickable` that has the keyboard and was scrolled out of its view hands it on to
// the first control wholly in view the way the page moved (on for a move down, back for a move
// up), from the keyboard, so with its ring: the keyboard stays where the person sees it.
void keepFocusInView(QQuickItem* flickable, QQuickItem* focused, bool down)
{
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    if (!focused || !content || !content->isAncestorOf(focused) || wholeInView(flickable, focused))
        return;
    for (QQuickItem* next = focused->nextItemInFocusChain(down); next && next != focused;
         next = next->nextItemInFocusChain(down)) {
        if (content->isAncestorOf(next) && wholeInView(flickable, next)) {
            next->forceActiveFocus(down ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
}

bool movesDown(int key)
{
    return key == Qt::Key_Down || key == Qt::Key_PageDown || key == Qt::Key_End;
}

bool scrollsByKeys(int key)
{
    return key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown
        || key == Qt::Key_Home || key == Qt::Key_End;
}

// A ScrollView whose page follows the rule: it would scroll on the arrows itself, also while a
// text field in it has the keys.
bool isMarkedScrollView(const QQuickItem* item)
{
    if (!item->inherits("QQuickScrollView"))
        return false;
    const auto* content = item->property("contentItem").value<QQuickItem*>();
    return content && KeyboardScroll::isMarked(content);
}

// Sees each key on its way from the focused item up to the window's root item: one that reaches
// the root unused scrolls the page; one that reaches a popup's item (a sheet keeps its keys)
// scrolls the popup's own page. A marked ScrollView on the way lets it pass by unused.
class ScrollByKeys : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* item = qobject_cast<QQuickItem*>(watched);
        if (!item || !item->window())
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (scrollsByKeys(key->key()) && isMarkedScrollView(item)) {
            // Not taken here: the key goes on to the parents, as if the ScrollView had not used it.
            key->ignore();
            return true;
        }
        const bool windowRoot = !item->parentItem() && item->window()->contentItem() == item;
        if (!windowRoot && !isPopupItem(item))
            return false;
        QQuickItem* focused = item->window()->activeFocusItem();
        QQuickItem* page = focused ? pageOf(focused, item) : windowRoot ? markedInside(item, nullptr) : nullptr;
        if (!page || !KeyboardScroll::scroll(page, key->key(), key->modifiers()))
            return false;
        keepFocusInView(page, focused, movesDown(key->key()));
        key->accept();
        return true;
    }
};

} // namespace

void KeyboardScroll::follow()
{
    installApplicationFilterOnce<ScrollByKeys>();
}

void KeyboardScroll::mark(QQuickItem* flickable)
{
    if (flickable)
        flickable->setProperty(kMark, true);
}

bool KeyboardScroll::isMarked(const QQuickItem* item)
{
    return item->property(kMark).toBool();
}

bool KeyboardScroll::scroll(QQuickItem* flickable, int key, Qt::KeyboardModifiers modifiers)
{
    modifiers &= ~Qt::KeypadModifier;
    const bool toEdge = key == Qt::Key_Home || key == Qt::Key_End;
    if (modifiers != Qt::NoModifier && !(toEdge && modifiers == Qt::ControlModifier))
        return false;
    const double view = flickable->height();
    const double top = flickable->property("originY").toDouble() - flickable->property("topMargin").toDouble();
    const double bottom = std::max(top, top + flickable->property("topMargin").toDouble()
                                            + flickable->property("contentHeight").toDouble()
                                            + flickable->property("bottomMargin").toDouble() - view);
    const double now = flickable->property("contentY").toDouble();
    const double page = std::max(kLine, view - kLine);
    double next = now;
    switch (key) {
    case Qt::Key_Up: next = now - kLine; break;
    case Qt::Key_Down: next = now + kLine; break;
    case Qt::Key_PageUp: next = now - page; break;
    case Qt::Key_PageDown: next = now + page; break;
    case Qt::Key_Home: next = top; break;
    case Qt::Key_End: next = bottom; break;
    default: return false;
    }
    QMetaObject::invokeMethod(flickable, "cancelFlick");
    if (flickable->metaObject()->indexOfMethod("stopScrolling()") >= 0)
        QMetaObject::invokeMethod(flickable, "stopScrolling");
    flickable->setProperty("contentY", std::clamp(next, top, bottom));
    return true;
}

} // namespace quelmo
