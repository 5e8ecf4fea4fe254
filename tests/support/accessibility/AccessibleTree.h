#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>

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

// The same for QML tests: `import QuelmoTest.Accessibility`, then AccessibleTree.name(item) and
// AccessibleTree.listed(item). Register it in qmlEngineAvailable; it switches accessibility on.
class AccessibleTree : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString name(QQuickItem* item) const { return accessibleName(item); }
    Q_INVOKABLE bool listed(QQuickItem* item) const { return inAccessibleTree(item); }
};

void registerAccessibleTree(QQmlEngine& engine);

} // namespace quelmo::test
