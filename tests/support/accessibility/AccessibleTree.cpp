#include "AccessibleTree.h"

#include <QAccessible>
#include <QQuickWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace quelmo::test {
namespace {

bool reaches(QAccessibleInterface* face, const QObject* wanted, int depth)
{
    if (!face || depth > 100)
        return false;
    if (face->object() == wanted)
        return true;
    for (int i = 0; i < face->childCount(); ++i) {
        if (reaches(face->child(i), wanted, depth + 1))
            return true;
    }
    return false;
}

} // namespace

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
    return item && item->window() && reaches(QAccessible::queryAccessibleInterface(item->window()), item, 0);
}

void registerAccessibleTree(QQmlEngine& engine)
{
    switchOnAccessibility();
    qmlRegisterSingletonInstance("QuelmoTest.Accessibility", 1, 0, "AccessibleTree", new AccessibleTree(&engine));
}

} // namespace quelmo::test
