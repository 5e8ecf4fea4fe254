// Pictures of the alert screens and rows in the light and the dark appearance (PNG files in the
// build folder, for a person to look at), with checks of the pixels that carry the theme.
#include "VisibleItems.h"

#include <AppQml.h>
#include <PixelChecks.h>
#include <SceneRows.h>
#include <SceneView.h>
#include <SharedDefaults.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

class AlertScreensTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The signed-in user is the fixtures' "me": their alerts are the user's own.
        SharedDefaults::shared().setString(QStringLiteral("user_id"), QStringLiteral("11111111-1111-4111-8111-111111111111"));
    }

    void render_data()
    {
        addSceneRows("page", {"conversation", "detail", "detail-focus", "replying", "rows"});
    }

    void render()
    {
        QFETCH(QString, page);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        QQuickView view;
        prepareAppEngine(*view.engine());
        const QString error = loadScene(view, QStringLiteral(QUELMO_ALERT_SCREENS_QML), theme.background());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();
        QVERIFY(showScene(view, page));
        QTest::qWait(450); // the composer's fade and the scroll settle
        // Tab to the first thread's "RESPOND TO", below the fold: it is scrolled into view with
        // its ring.
        QQuickItem* ring = nullptr;
        if (page == QLatin1String("detail-focus")) {
            QQuickItem* respond = tabTo(view, QStringLiteral("threadRespond"));
            QVERIFY(respond);
            ring = ringShownInside(respond, find(root, QStringLiteral("body")));
            QVERIFY(ring);
            QTest::qWait(50);
        }

        const QImage image = view.grabWindow();
        const QString dir = QStringLiteral(QUELMO_ALERT_SCREENS_OUT);
        QDir().mkpath(dir);
        QVERIFY(image.save(QStringLiteral("%1/alerts-%2-%3.png").arg(dir, page, dark ? "dark" : "light")));

        QVERIFY(near(image.pixelColor(image.width() - 3, image.height() - 3), theme.background(), 4));
        if (ring) {
            QVERIFY(near(pixelAt(image, ring, {ring->width() / 2, 1}), theme.accent(), 12));
            QVERIFY(near(pixelAt(image, ring, {ring->width() / 2, ring->height() - 1}), theme.accent(), 12));
        }
        if (page == QLatin1String("rows")) {
            // The status dot of protection switched off, and the partner's device in its colour.
            QQuickItem* dot = find(find(root, QStringLiteral("row0")), QStringLiteral("statusDot"));
            QVERIFY(dot);
            QVERIFY(near(pixelAt(image, dot, {3.5, 3.5}), theme.danger(), 12));
            return;
        }
        if (page == QLatin1String("replying")) {
            QVERIFY(find(root, QStringLiteral("sendSpinner")));
            QVERIFY(find(root, QStringLiteral("liveUpdatesOff")));
            return;
        }
        // The warm note card.
        QQuickItem* card = find(root, QStringLiteral("explanationCard"));
        QVERIFY(card);
        QVERIFY(near(pixelAt(image, card, {card->width() / 2, 4}), theme.warmSurface(), 4));
        if (page == QLatin1String("conversation")) {
            QQuickItem* composer = find(root, QStringLiteral("replyComposer"));
            QVERIFY(composer);
            QVERIFY(near(pixelAt(image, composer, {composer->width() / 2, 3}), theme.warmSurface(), 4));
        }
    }
};

QTEST_MAIN(AlertScreensTest)
#include "tst_screens.moc"
