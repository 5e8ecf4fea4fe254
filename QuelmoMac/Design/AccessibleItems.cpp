#include "AccessibleItems.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace quelmo {
namespace {

// A popup's own item (what its content is laid in) while it is shown, with the popup as its
// QObject parent.
QObject* popupOf(const QQuickItem* item)
{
    return item->inherits("QQuickPopupItem") ? item->parent() : nullptr;
}

bool isModalPopupItem(const QQuickItem* item)
{
    const QObject* popup = popupOf(item);
    return popup && popup->property("modal").toBool();
}

// The overlay's child that holds `item`, or null when it lies on the page.
const QQuickItem* overlayChildHolding(const QQuickItem* item, const QQuickItem* overlay)
{
    for (const QQuickItem* up = item; up; up = up->parentItem()) {
        if (up->parentItem() == overlay)
            return up;
    }
    return nullptr;
}

const QQuickItem* overlayOf(const QQuickWindow* window)
{
    const QList<QQuickItem*> children = window->contentItem()->childItems();
    for (const QQuickItem* child : children) {
        if (child->inherits("QQuickOverlay"))
            return child;
    }
    return nullptr;
}

class AccessibleItem : public QAccessibleQuickItem {
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!item()->isEnabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        if (isModalPopupItem(item()))
            state.modal = true;
        if (behindModalSheet(item()))
            state.invisible = true;
        return state;
    }

    QAccessible::Role role() const override
    {
        const QAccessible::Role role = QAccessibleQuickItem::role();
        // Qt Quick 6.4 makes every checkable button a check box; one of a group that allows a
        // single choice (a segment of a segmented choice) is a radio button.
        if (role == QAccessible::CheckBox && item()->property("autoExclusive").toBool())
            return QAccessible::RadioButton;
        return role;
    }
};

// Consulted before Qt Quick's own factories (the last installed is asked first): an item Qt
// Quick would describe gets the same description, corrected. Qt Quick describes an item when it
// reaches its class QQuickItem, going up from the item's own class; a page (a popup's own item
// is one) already at its own class, so a page is taken there, and described as any item: its
// header and footer, which Qt Quick orders around its content, are not used here.
QAccessibleInterface* accessibleItemFactory(const QString& className, QObject* object)
{
    const bool itsOwnClass = object && className == QLatin1String(object->metaObject()->className());
    if (className != QLatin1String("QQuickItem") && !(itsOwnClass && object->inherits("QQuickPage")))
        return nullptr;
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || !QQuickItemPrivate::get(item)->isAccessible)
        return nullptr;
    return new AccessibleItem(item);
}

} // namespace

bool behindModalSheet(const QQuickItem* item)
{
    const QQuickWindow* window = item ? item->window() : nullptr;
    const QQuickItem* overlay = window ? overlayOf(window) : nullptr;
    if (!overlay)
        return false;
    // The popups shown, in the order they are drawn: the top one last.
    const QList<QQuickItem*> layers = overlay->childItems();
    int topModal = -1;
    qreal topZ = 0;
    for (int i = 0; i < layers.size(); ++i) {
        const QQuickItem* layer = layers.at(i);
        if (layer->isVisible() && isModalPopupItem(layer) && (topModal < 0 || layer->z() >= topZ)) {
            topModal = i;
            topZ = layer->z();
        }
    }
    if (topModal < 0)
        return false;
    const QQuickItem* holder = overlayChildHolding(item, overlay);
    if (!holder)
        return true; // on the page, under the sheet
    const int at = layers.indexOf(const_cast<QQuickItem*>(holder));
    // The sheet itself, and what opened over it (its menus), stay.
    return holder->z() < topZ || (holder->z() == topZ && at < topModal);
}

void describeItemsAsDrawn()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleItemFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace quelmo
