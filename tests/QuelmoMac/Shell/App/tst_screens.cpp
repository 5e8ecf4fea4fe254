// Renders each setup stage and the sidebar in the light and the dark appearance to PNG (in the
// build folder, for a person to look at) and checks the pixels that carry the theme.
#include <AppQml.h>
#include <Theme.h>

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;

namespace {

QQuickItem* item(QQuickItem* root, const QString& name)
{
    for (QQuickItem* found : root->findChildren<QQuickItem*>(name))
        if (found->isVisible())
            return found;
    // Items made by loaders hang off the item tree only.
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = child->objectName() == name && child->isVisible() ? child : item(child, name))
            return found;
    return nullptr;
}

QColor pixelAt(const QImage& image, QQuickItem* item, QPointF local)
{
    const QPoint p = item->mapToScene(local).toPoint();
    return image.pixelColor(p);
}

bool near(const QColor& actual, const QColor& expected, int tolerance = 3)
{
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

QColor over(const QColor& top, qreal alpha, const QColor& bottom)
{
    return QColor::fromRgbF(top.redF() * alpha + bottom.redF() * (1 - alpha), top.greenF() * alpha + bottom.greenF() * (1 - alpha),
                            top.blueF() * alpha + bottom.blueF() * (1 - alpha));
}

} // namespace

class ScreensTest : public QObject {
    Q_OBJECT

private slots:
    void render_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("dark");
        for (const char* stage : {"intro", "signIn", "installExtension", "setupDNS", "ready"})
            for (const bool dark : {false, true})
                QTest::addRow("%s-%s", stage, dark ? "dark" : "light") << QString::fromLatin1(stage) << dark;
    }

    void render()
    {
        QFETCH(QString, stage);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        QQuickView view;
        prepareAppEngine(*view.engine());
        view.setColor(theme.background());
        view.setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_SCREENS_QML)));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        QQuickItem* root = view.rootObject();
        QMetaObject::invokeMethod(root, "show", Q_ARG(QVariant, stage));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem* stageItem = item(root, QStringLiteral("stage"));
        QVERIFY(stageItem);
        QTRY_COMPARE(stageItem->opacity(), 1.0);
        if (stage == QLatin1String("intro")) {
            // The explainer's button rises into place last.
            QQuickItem* button = item(root, QStringLiteral("setupPrimaryAction"));
            QVERIFY(button);
            QTRY_COMPARE(button->opacity(), 1.0);
        }
        QTest::qWait(50);

        const QImage image = view.grabWindow();
        QCOMPARE(image.size(), QSize(800, 560));
        const QString dir = QStringLiteral(QUELMO_SCREENS_OUT);
        QDir().mkpath(dir);
        QVERIFY(image.save(QStringLiteral("%1/%2-%3.png").arg(dir, stage, dark ? "dark" : "light")));

        // The window's background, in a corner nothing else draws over.
        QVERIFY(near(image.pixelColor(790, 550), theme.background()));

        if (stage == QLatin1String("signIn")) {
            // The provider buttons stay white in both appearances.
            QQuickItem* google = item(root, QStringLiteral("googleButton"));
            QVERIFY(google);
            QVERIFY(near(pixelAt(image, google, {6, google->height() / 2}), Qt::white));
        } else if (stage == QLatin1String("ready")) {
            QQuickItem* dot = item(root, QStringLiteral("protectedDot"));
            QVERIFY(dot);
            QVERIFY(near(pixelAt(image, dot, {3, 3}), theme.accent(), 10));
            // The chosen row is tinted with the accent.
            QQuickItem* home = item(root, QStringLiteral("nav-Home"));
            QVERIFY(home);
            QVERIFY(near(pixelAt(image, home, {home->width() - 3, home->height() / 2}), over(theme.accent(), 0.08, theme.background())));
            QQuickItem* badge = item(root, QStringLiteral("badge"));
            QVERIFY(badge);
        } else {
            // The primary button in the accent.
            QQuickItem* button = item(root, QStringLiteral("setupPrimaryAction"));
            QVERIFY(button);
            QVERIFY(near(pixelAt(image, button, {6, button->height() / 2}), theme.accent()));
        }
        if (stage == QLatin1String("installExtension") || stage == QLatin1String("setupDNS")) {
            // The mascot's disc is in the accent while setup is under way.
            QQuickItem* mascot = item(root, QStringLiteral("mascot"));
            QVERIFY(mascot);
            QVERIFY(near(pixelAt(image, mascot, {6, mascot->height() / 2}), theme.accent(), 6));
        }
    }

    // The popover follows the same appearance as the window.
    void popover_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void popover()
    {
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        QQuickView view;
        prepareAppEngine(*view.engine());
        view.setResizeMode(QQuickView::SizeViewToRootObject);
        view.setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_POPOVER_QML)));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().isEmpty() ? QString() : view.errors().first().toString()));
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QQuickItem* root = view.rootObject();
        QCOMPARE(root->width(), 280.0);
        QTest::qWait(250); // the switch's knob settles

        const QImage image = view.grabWindow();
        QVERIFY(image.save(QStringLiteral("%1/popover-%2.png").arg(QStringLiteral(QUELMO_SCREENS_OUT), dark ? "dark" : "light")));
        QVERIFY(near(image.pixelColor(image.width() - 3, image.height() - 3), theme.background()));
        QQuickItem* toggle = item(root, QStringLiteral("protectionSwitch"));
        QVERIFY(toggle);
        QVERIFY(near(pixelAt(image, toggle, {4, toggle->height() / 2}), theme.accent(), 10));
        QQuickItem* dot = item(root, QStringLiteral("statusDot"));
        QVERIFY(near(pixelAt(image, dot, {3, 3}), theme.success(), 10));
    }
};

QTEST_MAIN(ScreensTest)
#include "tst_screens.moc"
