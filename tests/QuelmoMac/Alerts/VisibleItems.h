#pragma once

#include <QQuickItem>

// The first visible item named `name` below `root`, through items made by loaders and repeaters
// too; none when there is no such item.
inline QQuickItem* find(QQuickItem* root, const QString& name)
{
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name && child->isVisible())
            return child;
        if (QQuickItem* found = find(child, name))
            return found;
    }
    return nullptr;
}

// Every visible item named `name` below `root`.
inline QList<QQuickItem*> findAll(QQuickItem* root, const QString& name)
{
    QList<QQuickItem*> out;
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name && child->isVisible())
            out << child;
        out << findAll(child, name);
    }
    return out;
}
