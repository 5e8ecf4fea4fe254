#pragma once

#include <QColor>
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

} // namespace quelmo::test
