#include "AccessibleTree.h"

#include <QAccessible>
#include <QQuickWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace quelmo::test {

void switchOnAccessibility()
{
    // As the platform's bridge does when a screen reader connects: controls made from now on
    // give their role and name.
    if (QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
        platform->setActive(true);
    else
        QAccessible::setActive(true);
}

QString accessibleName(QQuickItem* item)
{
    QAccessibleInterface* face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
}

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
    return false;
}

void registerAccessibleTree(QQmlEngine& engine)
{
    switchOnAccessibility();
    qmlRegisterSingletonInstance("QuelmoTest.Accessibility", 1, 0, "AccessibleTree", new AccessibleTree(&engine));
}

} // namespace quelmo::test
