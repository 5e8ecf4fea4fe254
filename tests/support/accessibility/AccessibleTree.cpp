/*
 * Shows tests the accessibility tree as a screen reader meets it. It switches accessibility on,
 * describes one node as a map, walks a window's tree for the nodes that are showing, and keeps the
 * events sent to assistive technology. The first call to takeAccessibleEvents puts keepEvent in
 * front of the update handler already installed. keepEvent stores events in one shared list, up to
 * 20000 of them, and still forwards each one. Each take empties that list. AccessibleTree passes
 * these same functions through to QML.
 */
#include "AccessibleTree.h"

#include <AccessibleItems.h>

#include <QAccessible>
#include <QMetaEnum>
#include <QPointer>
#include <QQuickWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace quelmo::test {

namespace {

// Reaches the platform integration through Qt's private API; the result can be null where the
// platform has no accessibility bridge, and callers check for that.
QPlatformAccessibility* platformAccessibility()
{
    return QGuiApplicationPrivate::platformIntegration()->accessibility();
}

// QPointer turns into null if the object is deleted before the event is taken, so
// takeAccessibleEvents never hands on a dangling pointer.
struct Event {
    QAccessible::Event type;
    QPointer<QObject> object;
    QVariantMap node;
};

// One list shared by keepEvent and takeAccessibleEvents, created on first use.
QList<Event>& keptEvents()
{
    static QList<Event> events;
    return events;
}
// The handler that was installed before keepEvent, to which every event is forwarded.
QAccessible::UpdateHandler platformHandler = nullptr;
bool keeping = false;

// Every event still reaches the platform's bridge, as it would without the test.
void keepEvent(QAccessibleEvent* event)
{
    // Events that sentToScreenReader turns down are forwarded but not kept.
    if (!quelmo::sentToScreenReader(event)) {
        if (platformHandler)
            platformHandler(event);
        return;
    }
    // The node map stays empty unless the type is one of the spoken ones below; it is a snapshot
    // taken now, so later changes to the node do not alter it.
    Event kept{event->type(), event->object(), {}};
    // Only the events that tell of something said; an object being made or gone is not read.
    static const QList<QAccessible::Event> spoken{QAccessible::ObjectShow, QAccessible::NameChanged, QAccessible::DescriptionChanged,
                                                  QAccessible::ValueChanged, QAccessible::StateChanged, QAccessible::Alert,
                                                  QAccessible::Focus, QAccessible::TextUpdated};
    if (spoken.contains(kept.type)) {
        if (QAccessibleInterface* node = event->accessibleInterface())
            kept.node = describeNode(node);
    }
    // Past 20000 kept events, new ones are still forwarded but are no longer recorded.
    if (keptEvents().size() < 20000)
        keptEvents().append(kept);
    // With no earlier handler, the event goes straight to the platform's bridge.
    if (platformHandler)
        platformHandler(event);
    else if (QPlatformAccessibility* platform = platformAccessibility())
        platform->notifyAccessibilityUpdate(event);
}

// Pre-order walk: a node is listed only when it is neither invisible nor off screen, but its
// children are visited either way. Depth past 200 stops the descent.
void collectShowing(QAccessibleInterface* node, QVariantList& out, int depth)
{
    if (!node || !node->isValid() || depth > 200)
        return;
    const QAccessible::State state = node->state();
    if (!state.invisible && !state.offscreen)
        out.append(describeNode(node));
    for (int i = 0, count = node->childCount(); i < count; ++i)
        collectShowing(node->child(i), out, depth + 1);
}

// The Value text comes first. An empty text falls back to the value interface's current value, and
// with neither the result is an empty string.
QString valueOf(QAccessibleInterface* node)
{
    const QString text = node->text(QAccessible::Value);
    if (!text.isEmpty())
        return text;
    if (QAccessibleValueInterface* value = node->valueInterface())
        return value->currentValue().toString();
    return {};
}

// What a screen reader reads through the text interface: the whole text, or null without one.
QVariant textOf(QAccessibleInterface* node)
{
    QAccessibleTextInterface* text = node->textInterface();
    return text ? QVariant(text->text(0, text->characterCount())) : QVariant();
}

} // namespace

// Without a platform bridge, accessibility is switched on through QAccessible directly.
void switchOnAccessibility()
{
    // As the platform's bridge does when a screen reader connects: controls made from now on
    // give their role and name.
    if (QPlatformAccessibility* platform = platformAccessibility())
        platform->setActive(true);
    else
        QAccessible::setActive(true);
}

QString accessibleName(QQuickItem* item)
{
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
}

// Only the invisible state is checked here; an item that is off screen can still count as listed.
bool inAccessibleTree(QQuickItem* item)
{
    QAccessibleInterface* child = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!child || child->state().invisible || !item->window())
        return false;
    // Up to the window, each object listed among its parent's children: a screen reader walks
    // the tree down, so a link missing anywhere hides the item.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(item->window());
    for (QAccessibleInterface* parent = child->parent(); parent; child = parent, parent = parent->parent()) {
        if (parent->indexOfChild(child) < 0)
            return false;
        if (parent == window)
            return true;
    }
    // The chain of parents ended without meeting the window's interface.
    return false;
}

QVariantMap describeNode(QAccessibleInterface* node)
{
    if (!node || !node->isValid())
        return {};
    const QAccessible::State state = node->state();
    return {
        {QStringLiteral("role"), QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(node->role()))},
        {QStringLiteral("name"), node->text(QAccessible::Name)},
        {QStringLiteral("description"), node->text(QAccessible::Description)},
        {QStringLiteral("value"), valueOf(node)},
        {QStringLiteral("text"), textOf(node)},
        {QStringLiteral("numeric"), node->valueInterface() ? node->valueInterface()->currentValue().toDouble() : QVariant()},
        {QStringLiteral("checkable"), bool(state.checkable)},
        {QStringLiteral("checked"), bool(state.checked)},
        {QStringLiteral("selectable"), bool(state.selectable)},
        {QStringLiteral("selected"), bool(state.selected)},
        {QStringLiteral("disabled"), bool(state.disabled)},
        {QStringLiteral("focused"), bool(state.focused)},
        {QStringLiteral("editable"), bool(state.editable)},
        {QStringLiteral("readOnly"), bool(state.readOnly)},
        {QStringLiteral("modal"), bool(state.modal)},
        {QStringLiteral("showing"), !state.invisible && !state.offscreen},
        {QStringLiteral("object"), QVariant::fromValue(node->object())},
    };
}

// A null window gives an empty list.
QVariantList showingNodes(QWindow* window)
{
    QVariantList nodes;
    if (window)
        collectShowing(QAccessible::queryAccessibleInterface(window), nodes, 0);
    return nodes;
}

// Events are kept only from the first call on; anything sent before that is never recorded.
QVariantList takeAccessibleEvents()
{
    if (!keeping) {
        keeping = true;
        platformHandler = QAccessible::installUpdateHandler(keepEvent);
    }
    QVariantList events;
    // std::exchange moves the kept events out and leaves the shared list empty for the next call.
    for (const Event& event : std::exchange(keptEvents(), {})) {
        QVariantMap entry = event.node;
        entry.insert(QStringLiteral("type"), QString::fromLatin1(QMetaEnum::fromType<QAccessible::Event>().valueToKey(event.type)));
        entry.insert(QStringLiteral("object"), QVariant::fromValue(event.object.data()));
        events.append(entry);
    }
    return events;
}

QVariantMap AccessibleTree::node(QObject* object) const
{
    return object ? describeNode(QAccessible::queryAccessibleInterface(object)) : QVariantMap();
}

// An object that is not a QWindow casts to null, which gives an empty list.
QVariantList AccessibleTree::showing(QObject* window) const
{
    return showingNodes(qobject_cast<QWindow*>(window));
}

// Accessibility is switched on before the singleton exists, so QML controls created afterwards
// give their role and name; the engine owns the instance.
void registerAccessibleTree(QQmlEngine& engine)
{
    switchOnAccessibility();
    qmlRegisterSingletonInstance("QuelmoTest.Accessibility", 1, 0, "AccessibleTree", new AccessibleTree(&engine));
}

} // namespace quelmo::test
