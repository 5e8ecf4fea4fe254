// Renders every explainer page and each demonstration at three moments, in the light and the dark
// appearance, and one whole cycle of a demonstration frame by frame, to PNG in the build folder
// for a person to look at. The demonstrations run on a manual clock that also moves their
// animations, so every picture shows exactly its moment. Favicons come from a loopback server.
#include "../Design/TinyHttpServer.h"

#include <DesignModule.h>
#include <ImageCache.h>
#include <Onboarding/DemoClock.h>
#include <Onboarding/OnboardingQml.h>
#include <PixelChecks.h>
#include <SceneRows.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

namespace {

const char* const kDomains[] = {"instagram.com", "facebook.com", "x.com", "snapchat.com", "reddit.com", "tiktok.com"};
const QColor kFaviconColors[] = {QColor(0xC1, 0x35, 0x84), QColor(0x18, 0x77, 0xF2), QColor(0x14, 0x17, 0x1A),
                                 QColor(0xFF, 0xC4, 0x00), QColor(0xFF, 0x45, 0x00), QColor(0x25, 0xF4, 0xEE)};

QString describe(const QColor& color)
{
    return color.name();
}

} // namespace

class PicturesTest : public QObject
{
    Q_OBJECT

private:
    TinyHttpServer m_server;
    QTemporaryDir m_configDir;
    ImageCache m_cache{QString()};
    QString m_out = QStringLiteral(QUELMO_PICTURES_OUT);

    struct Stage {
        std::unique_ptr<ManualDemoClock> clock;
        std::unique_ptr<QQuickView> view;
        QQuickItem* root = nullptr;
    };

    // A window showing Pictures.qml at `size`, on a clock that drives the animations.
    bool makeStage(Stage& stage, QSize size)
    {
        stage.clock = std::make_unique<ManualDemoClock>();
        stage.clock->setDrivesAnimations(true);
        stage.view = std::make_unique<QQuickView>();
        prepareDesignEngine(*stage.view->engine());
        prepareOnboardingEngine(*stage.view->engine());
        stage.view->setResizeMode(QQuickView::SizeRootObjectToView);
        stage.view->setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_PICTURES_QML)));
        if (stage.view->status() != QQuickView::Ready) {
            qWarning() << stage.view->errors();
            return false;
        }
        stage.root = stage.view->rootObject();
        stage.root->setProperty("clock", QVariant::fromValue(static_cast<DemoClock*>(stage.clock.get())));
        stage.view->resize(size);
        stage.view->show();
        return QTest::qWaitForWindowExposed(stage.view.get());
    }

    QQuickItem* show(Stage& stage, const char* kind, int step = 0)
    {
        QVariant shown;
        QMetaObject::invokeMethod(stage.root, "show", Q_RETURN_ARG(QVariant, shown), Q_ARG(QVariant, QString::fromLatin1(kind)),
                                  Q_ARG(QVariant, step));
        QCoreApplication::processEvents(); // the previous item goes
        return qvariant_cast<QQuickItem*>(shown);
    }

    // The window's pixels, one per point, so positions read in scene coordinates.
    QImage grab(Stage& stage)
    {
        // Favicon replies arrive on the event loop; the clock stands still meanwhile.
        QCoreApplication::processEvents();
        stage.view->grabWindow();
        const QImage image = stage.view->grabWindow();
        return image;
    }

    // The colour at a point of an item, in a picture of its whole window.
    QColor pixel(const QImage& image, QQuickItem* item, QPointF local)
    {
        const qreal scale = image.width() / item->window()->width();
        return image.pixelColor((item->mapToScene(local) * scale).toPoint());
    }

    void save(const QImage& image, const QString& name)
    {
        QDir().mkpath(m_out);
        QVERIFY(image.save(m_out + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    static QQuickItem* child(QQuickItem* root, const QString& name)
    {
        if (root->objectName() == name && root->isVisible())
            return root;
        for (QQuickItem* item : root->childItems())
            if (QQuickItem* found = child(item, name))
                return found;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        for (int i = 0; i < 6; ++i)
            m_server.setAnswer(QStringLiteral("/s2/favicons?domain=%1&sz=32").arg(QLatin1String(kDomains[i])),
                               {200, "image/png", solidPng(kFaviconColors[i], 32)});
        QFile config(m_configDir.filePath(QStringLiteral("quelmo.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("faviconBaseURL=" + m_server.url(QString()).toUtf8() + "\n");
        config.close();
        qputenv("QUELMO_CONFIG", config.fileName().toLocal8Bit());
        CachedImage::setCacheForViews(&m_cache);
    }

    void explainerPages_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("dark");
        for (int step = 0; step < 4; ++step)
            for (const bool dark : {false, true})
                QTest::addRow("page%d-%s", step, dark ? "dark" : "light") << step << dark;
    }

    void explainerPages()
    {
        QFETCH(int, step);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);
        Stage stage;
        QVERIFY(makeStage(stage, {800, 560}));
        QQuickItem* explainer = show(stage, "explainer", step);
        QVERIFY(explainer);
        // The favicons load first (in real time), then the page rises and its demonstration plays to 3 s.
        QTest::qWait(200);
        stage.clock->advance(3000);
        const QImage image = grab(stage);
        save(image, QStringLiteral("explainer-%1-%2").arg(step).arg(dark ? "dark" : "light"));

        QVERIFY2(near(pixel(image, explainer, {5, 5}), theme.background(), 6), qPrintable(describe(pixel(image, explainer, {5, 5}))));
        QQuickItem* button = child(explainer, QStringLiteral("setupPrimaryAction"));
        QVERIFY(button);
        const QColor fill = pixel(image, button, {8, button->height() / 2});
        if (step < 3) {
            QVERIFY2(near(fill, theme.accentFill(), 6), qPrintable(describe(fill)));
        } else {
            // Unticked: the button is drawn at 40 %.
            const QColor faded = QColor::fromRgbF(theme.accentFill().redF() * 0.4 + theme.background().redF() * 0.6,
                                                  theme.accentFill().greenF() * 0.4 + theme.background().greenF() * 0.6,
                                                  theme.accentFill().blueF() * 0.4 + theme.background().blueF() * 0.6);
            QVERIFY2(near(fill, faded, 6), qPrintable(describe(fill)));
        }
        // The current page's dot in the accent.
        QQuickItem* dots = child(explainer, QStringLiteral("pageDots"));
        QVERIFY(dots);
        QQuickItem* dot = dots->childItems().at(step);
        QVERIFY(near(pixel(image, dot, {3, 3}), theme.accent(), 10));
    }

    void demoMoments_data()
    {
        addSceneRows("kind", {"blocking", "toggle", "partner"});
    }

    void demoMoments()
    {
        QFETCH(QString, kind);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);
        Stage stage;
        QVERIFY(makeStage(stage, {320, 260}));
        QQuickItem* demo = show(stage, qPrintable(kind));
        QVERIFY(demo);
        // Before its first step the card is transparent: only the backdrop shows.
        QImage image = grab(stage);
        QVERIFY(near(pixel(image, demo, {140, 110}), theme.surface(), 6));
        QTest::qWait(200);

        // Three moments of each story, and what each must show.
        const QMap<QString, QList<int>> moments{{"blocking", {800, 1700, 2600}}, {"toggle", {500, 1500, 4000}}, {"partner", {1000, 3000, 5500}}};
        int index = 0;
        for (const int ms : moments.value(kind)) {
            stage.clock->advanceTo(ms);
            image = grab(stage);
            save(image, QStringLiteral("%1-%2-%3").arg(kind).arg(++index).arg(dark ? "dark" : "light"));
            QVERIFY(near(pixel(image, demo, {3, 110}), theme.background(), 6));
        }
        // The last moment's switch or status dot, in its colour.
        if (kind == QLatin1String("toggle")) {
            QQuickItem* toggle = child(demo, QStringLiteral("switch"));
            QVERIFY(near(pixel(image, toggle, {3, toggle->height() / 2}), theme.accent(), 10));
        } else if (kind == QLatin1String("partner")) {
            stage.clock->advanceTo(3000 + 7200); // the next story, unprotected again
            image = grab(stage);
            QQuickItem* dot = child(demo, QStringLiteral("statusDot"));
            QVERIFY2(near(pixel(image, dot, {2, 2}), theme.danger(), 12), qPrintable(describe(pixel(image, dot, {2, 2}))));
        } else {
            QQuickItem* highlight = child(demo, QStringLiteral("highlight"));
            QVERIFY(highlight);
            QVERIFY(!near(pixel(image, highlight, {highlight->width() / 2, 1}), theme.background(), 0));
        }
    }

    // One whole cycle of the dashboard card, ten frames a second.
    void frameSequence()
    {
        Theme::instance()->setDark(false);
        Stage stage;
        QVERIFY(makeStage(stage, {320, 260}));
        QVERIFY(show(stage, "toggle"));
        QTest::qWait(50);
        const QString folder = m_out + QStringLiteral("/frames");
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QImage first;
        QImage middle;
        for (int frame = 0; frame <= 63; ++frame) {
            stage.clock->advanceTo(frame * 100);
            const QImage image = grab(stage);
            QVERIFY(image.save(QStringLiteral("%1/toggle-%2.png").arg(folder).arg(frame, 3, 10, QLatin1Char('0'))));
            if (frame == 0)
                first = image;
            if (frame == 30)
                middle = image;
        }
        QCOMPARE(QDir(folder).entryList({QStringLiteral("*.png")}).size(), 64);
        QVERIFY(first != middle);
    }
};

QTEST_MAIN(PicturesTest)
#include "tst_pictures.moc"
