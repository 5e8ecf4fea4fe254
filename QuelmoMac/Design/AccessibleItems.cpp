#include "AccessibleItems.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickaccessibleattached_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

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

// A field whose value is words (a time, "09:00") says them as its `value`; the number its keys
// step (the minutes of the day) is its `numericValue`. AT-SPI's value is a number, and a screen
// reader compares the old and the new number to decide whether a change is worth saying.
bool valueIsWords(const QQuickItem* item)
{
    return item->property("value").typeId() == QMetaType::QString;
}

// Set on the items shown as pages (showAsPage): other panels (a scroll view) are not named.
constexpr char pageMark[] = "_quelmoShownAsPage";

// The words of the first heading shown inside `item`, its title.
QString firstHeadingIn(const QQuickItem* item, int depth = 0)
{
    if (depth > 64)
        return {};
    const QList<QQuickItem*> children = item->childItems();
    for (const QQuickItem* child : children) {
        if (!child->isVisible())
            continue;
        if (QQuickAccessibleAttached::property(child, "role").toInt() == QAccessible::Heading) {
            QString words = QQuickAccessibleAttached::property(child, "name").toString();
            if (words.isEmpty())
                words = child->property("text").toString();
            if (!words.isEmpty())
                return words;
        }
        if (QString words = firstHeadingIn(child, depth + 1); !words.isEmpty())
            return words;
    }
    return {};
}

class AccessibleItem : public QAccessibleQuickItem {
public:
    explicit AccessibleItem(QQuickItem* item) : QAccessibleQuickItem(item)
    {
        // Qt Quick 6.4 tells a screen reader nothing when a control becomes usable or not.
        m_enabledWatch = QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            if (!QAccessible::isActive())
                return;
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }
    ~AccessibleItem() override { QObject::disconnect(m_enabledWatch); }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!item()->isEnabled()) {
            state.disabled = true;
            state.focusable = false;
        }
        if (isModalPopupItem(item()))
            state.modal = true;
        // Qt Quick 6.4 marks only a Controls text field editable: a bare text input that takes
        // typing reads "read only" otherwise.
        const QVariant readOnly = item()->property("readOnly");
        if (QAccessibleQuickItem::role() == QAccessible::EditableText && readOnly.isValid()) {
            state.editable = !readOnly.toBool();
            state.readOnly = readOnly.toBool();
        }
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
        // Qt Quick Controls replace a button's `Accessible.role`: a page tab says so itself.
        if ((role == QAccessible::CheckBox || role == QAccessible::Button) && item()->property("isPageTab").toBool())
            return QAccessible::PageTab;
        return role;
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value && isWordsField())
            return item()->property("value").toString();
        const QString text = QAccessibleQuickItem::text(kind);
        // A text field describes itself by what it asks for (Qt gives its placeholder as its
        // description): only while it holds nothing, or a screen reader reads both.
        if (kind == QAccessible::Description && holdsText() && text == item()->property("placeholderText").toString())
            return {};
        // A page is named by its title, which may come after the page (a partner's name loads).
        if (kind == QAccessible::Name && text.isEmpty() && item()->property(pageMark).toBool())
            return firstHeadingIn(item());
        return text;
    }

    // A one-line field is one line: a screen reader reads the line at the caret, which Qt's
    // default gives as nothing for a caret after the last character.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset, int* endOffset) const override
    {
        if ((boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary) && item()->inherits("QQuickTextInput")) {
            const QString all = text(QAccessible::Value);
            *startOffset = 0;
            *endOffset = int(all.size());
            return all;
        }
        return QAccessibleQuickItem::textAtOffset(offset, boundary, startOffset, endOffset);
    }

    // The whole line is one run of text: a screen reader splits what it reads by the runs of
    // attributes, and reads nothing of a line whose run Qt gives as empty.
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        if (item()->inherits("QQuickTextInput")) {
            *startOffset = 0;
            *endOffset = int(text(QAccessible::Value).size());
            return {};
        }
        return QAccessibleQuickItem::attributes(offset, startOffset, endOffset);
    }

    QVariant currentValue() const override
    {
        if (isWordsField())
            return item()->property("numericValue");
        return QAccessibleQuickItem::currentValue();
    }

protected:
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The words of a field's value are its text, which a screen reader reads for a spin box.
        if (type == QAccessible::TextInterface && isWordsField())
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleQuickItem::interface_cast(type);
    }

private:
    bool holdsText() const
    {
        return QAccessibleQuickItem::role() == QAccessible::EditableText && !item()->property("text").toString().isEmpty();
    }
    bool isWordsField() const { return QAccessibleQuickItem::role() == QAccessible::SpinBox && valueIsWords(item()); }

    QMetaObject::Connection m_enabledWatch;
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

QAccessible::UpdateHandler g_nextHandler = nullptr;

// Everything else goes on to the screen reader, as it would without us.
void sendWhatIsNews(QAccessibleEvent* event)
{
    if (!sentToScreenReader(event))
        return;
    if (g_nextHandler)
        g_nextHandler(event);
    else if (QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
        platform->notifyAccessibilityUpdate(event);
}

} // namespace

bool sentToScreenReader(const QAccessibleEvent* event)
{
    switch (event->type()) {
    case QAccessible::NameChanged:
    case QAccessible::DescriptionChanged:
    case QAccessible::ObjectShow:
    case QAccessible::ObjectHide:
    case QAccessible::StateChanged:
    case QAccessible::ValueChanged:
        break;
    default:
        return true;
    }
    // An item not yet complete, or what it holds: a tool tip's or a menu's own item, whose popup
    // the item being built declares.
    int depth = 0;
    for (const QObject* up = event->object(); up && depth < 256; up = up->parent(), ++depth) {
        const auto* item = qobject_cast<const QQuickItem*>(up);
        if (item && !QQuickItemPrivate::get(item)->componentComplete)
            return false;
    }
    return true;
}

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

void showAsPage(QQuickItem* page)
{
    auto* accessible = qobject_cast<QQuickAccessibleAttached*>(qmlAttachedPropertiesObject<QQuickAccessibleAttached>(page, true));
    if (!accessible)
        return;
    if (accessible->role() == QAccessible::NoRole)
        accessible->setRole(QAccessible::Pane);
    if (accessible->role() == QAccessible::Pane)
        page->setProperty(pageMark, true);
}

void hideFromScreenReader(QQuickItem* item)
{
    if (auto* accessible = qobject_cast<QQuickAccessibleAttached*>(qmlAttachedPropertiesObject<QQuickAccessibleAttached>(item, true)))
        accessible->setIgnored(true);
}

void describeItemsAsDrawn()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleItemFactory);
        g_nextHandler = QAccessible::installUpdateHandler(sendWhatIsNews);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace quelmo
