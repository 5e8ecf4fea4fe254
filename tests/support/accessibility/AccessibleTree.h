#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class QAccessibleInterface;

namespace quelmo::test {

// Accessibility is switched on only when an assistive technology asks; tests switch it on
// themselves, before the items they read are made (controls give their role and name then).
void switchOnAccessibility();

// The name a screen reader says for `item`.
QString accessibleName(QQuickItem* item);

// Whether walking the accessibility tree down from `item`'s window reaches it, shown: an item
// that is not in the tree, or is there as invisible, is never met by a screen reader, whatever
// its name.
bool inAccessibleTree(QQuickItem* item);

// What a screen reader is told of one node: `role` (the name of QAccessible::Role), `name`,
// `description`, `value` (the value text, else the value interface's current value), `text`
// (the text interface's whole text; null without one), `numeric` (the value interface's number,
// which a screen reader compares to tell a change; null without one), the states
// it speaks (`checkable`, `checked`, `selectable`, `selected`, `disabled`, `focused`,
// `editable`, `readOnly`, `modal`), `showing` (what AT-SPI calls showing: neither invisible nor
// off screen) and `object`, the item it stands for. Empty for no node.
QVariantMap describeNode(QAccessibleInterface* node);

// Every node of `window`'s tree that a screen reader meets shown, walking down from the window
// as it does (a node not showing hides what is below it), in that order.
QVariantList showingNodes(QWindow* window);

// The events a screen reader would be sent, kept from the first call on (the update handler is
// put in front of the platform's, which still gets every event): each `type` (the name of
// QAccessible::Event), `object`, and the node as it was when the event came (`role`, `name`,
// `description`, `value`). The call empties the list.
QVariantList takeAccessibleEvents();

// The same for QML tests: `import QuelmoTest.Accessibility`, then AccessibleTree.name(item),
// AccessibleTree.listed(item), AccessibleTree.node(item), AccessibleTree.showing(window) and
// AccessibleTree.takeEvents(). Register it in qmlEngineAvailable; it switches accessibility on.
class AccessibleTree : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString name(QQuickItem* item) const { return accessibleName(item); }
    Q_INVOKABLE bool listed(QQuickItem* item) const { return inAccessibleTree(item); }
    Q_INVOKABLE QVariantMap node(QObject* object) const;
    Q_INVOKABLE QVariantList showing(QObject* window) const;
    Q_INVOKABLE QVariantList takeEvents() const { return takeAccessibleEvents(); }
};

void registerAccessibleTree(QQmlEngine& engine);

} // namespace quelmo::test
