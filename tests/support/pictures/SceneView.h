#pragma once

#include <QColor>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QTest>
#include <QUrl>
#include <QVariant>

namespace quelmo::test {

// Loads a picture test's scene file into `view` over `background`; the caller prepares the view's
// engine first. Empty once the scene is ready, else why it is not.
inline QString loadScene(QQuickView& view, const QString& file, const QColor& background)
{
    view.setColor(background);
    view.setSource(QUrl::fromLocalFile(file));
    if (view.status() == QQuickView::Ready)
        return {};
    return view.errors().isEmpty() ? QStringLiteral("the scene is not ready") : view.errors().first().toString();
}

// Shows the loaded scene's `page` (its show(page)) and waits until the window is on screen.
inline bool showScene(QQuickView& view, const QString& page)
{
    QMetaObject::invokeMethod(view.rootObject(), "show", Q_ARG(QVariant, page));
    view.show();
    return QTest::qWaitForWindowExposed(&view);
}

// Activates `view` and presses Tab until the item named `name` has the keyboard focus, as a person
// would; that item, or null when `most` presses did not reach it.
inline QQuickItem* tabTo(QQuickView& view, const QString& name, int most = 40)
{
    view.requestActivate();
    if (!QTest::qWaitForWindowActive(&view))
        return nullptr;
    for (int i = 0; i <= most; ++i) {
        QQuickItem* focused = view.activeFocusItem();
        if (focused && focused->objectName() == name)
            return focused;
        QTest::keyClick(&view, Qt::Key_Tab);
    }
    return nullptr;
}

// The focus ring drawn inside `item` when it is shown whole inside `area` (the scroller), else null.
inline QQuickItem* ringShownInside(const QQuickItem* item, const QQuickItem* area)
{
    auto* ring = item ? item->findChild<QQuickItem*>(QStringLiteral("focusRing")) : nullptr;
    if (!ring || !ring->isVisible() || !area)
        return nullptr;
    const QRectF shown = ring->mapRectToItem(area, QRectF(0, 0, ring->width(), ring->height()));
    return shown.top() >= 0 && shown.bottom() <= area->height() && shown.left() >= 0 && shown.right() <= area->width() ? ring
                                                                                                                         : nullptr;
}

} // namespace quelmo::test
