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

// The page that `focused` is on, or null when the focus is in a text field or a popup.
QQuickItem* pageOf(QQuickItem* focused)
{
    if (focused->inherits("QQuickTextInput") || focused->inherits("QQuickTextEdit"))
        return nullptr;
    const QQuickItem* searched = nullptr;
    for (QQuickItem* up = focused; up; up = up->parentItem()) {
        if (up->inherits("QQuickOverlay"))
            return nullptr;
        if (QQuickItem* found = markedInside(up, searched))
            return found;
        searched = up;
    }
    return nullptr;
}

// Sees each key on its way from the focused item up to the window's root item: one that reaches
// the root unused scrolls the page.
class ScrollByKeys : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* item = qobject_cast<QQuickItem*>(watched);
        if (!item || item->parentItem() || !item->window() || item->window()->contentItem() != item)
            return false;
        QQuickItem* focused = item->window()->activeFocusItem();
        QQuickItem* page = focused ? pageOf(focused) : markedInside(item, nullptr);
        auto* key = static_cast<QKeyEvent*>(event);
        if (!page || !KeyboardScroll::scroll(page, key->key(), key->modifiers()))
            return false;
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
