// Renders every shared view in the light and the dark appearance to PNG files, so a person can
// look at them side by side: quelmo-design-gallery [output folder].
#include "../TinyHttpServer.h"
#include "DayRules.h"
#include "DesignModule.h"
#include "ImageCache.h"
#include "Theme.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>

using namespace quelmo;

namespace {

void wait(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(outDir);

    TinyHttpServer server;
    server.setAnswer(QStringLiteral("/icon.png"), {200, "image/png", solidPng(QColor(0x2B, 0x5E, 0x49), 32)});
    ImageCache cache{QString()};
    CachedImage::setCacheForViews(&cache);

    // A fixed month so the pictures do not change from day to day.
    const CalendarContext calendar{QDateTime(QDate(2026, 3, 18), QTime(10, 0)), QTimeZone::systemTimeZone(),
                                   QLocale(QStringLiteral("en_US"))};
    const DaySet violations{4, 9, 10};
    QVariantMap data{
        {QStringLiteral("monthLabel"), monthLabel(calendar)},
        {QStringLiteral("month"), dayStatusesToVariant(monthDayStatuses(violations, QDateTime(QDate(2026, 3, 3), QTime(9, 0)), true, calendar))},
        {QStringLiteral("week"), weekStatusesToVariant(weekStatuses(violations, std::nullopt, true, calendar))},
        {QStringLiteral("weekFailing"), weekStatusesToVariant(weekStatuses({18}, std::nullopt, true, calendar))},
        {QStringLiteral("imageUrl"), server.url(QStringLiteral("/icon.png"))},
        {QStringLiteral("addedAt"), QDateTime(QDate(2026, 3, 18), QTime(9, 41))},
    };

    int failures = 0;
    for (const bool dark : {false, true}) {
        Theme::instance()->setDark(dark);
        QQmlApplicationEngine engine;
        prepareDesignEngine(engine);
        engine.rootContext()->setContextProperty(QStringLiteral("galleryData"), data);
        engine.load(QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
        auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        if (!window) {
            qCritical("the gallery did not load");
            return 1;
        }
        window->show();
        wait(900); // entrance animations and the image load settle
        const QImage shot = window->grabWindow();
        const QString file = outDir + (dark ? QStringLiteral("/gallery-dark.png") : QStringLiteral("/gallery-light.png"));
        if (shot.isNull() || !shot.save(file)) {
            qCritical("could not write %s", qPrintable(file));
            ++failures;
        } else {
            qInfo("wrote %s", qPrintable(file));
        }
    }
    return failures == 0 ? 0 : 1;
}
