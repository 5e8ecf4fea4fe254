// Renders each setup stage and the sidebar in the light and the dark appearance to PNG (in the
// build folder, for a person to look at) and checks the pixels that carry the theme.
#include <AppQml.h>
#include <PixelChecks.h>
#include <SceneView.h>
#include <Theme.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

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

// How many pixels inside `item` are within `tolerance` of `colour`.
int countNear(const QImage& image, QQuickItem* item, const QColor& colour, int tolerance = 30)
{
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect() & image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += near(image.pixelColor(x, y), colour, tolerance);
    return count;
}

// The tray's popover window over fake services (screens/PopoverWindow.qml).
struct PopoverWindow {
    QQmlEngine engine;
    std::unique_ptr<QObject> object;
    QString error;
    PopoverWindow()
    {
        prepareAppEngine(engine);
        QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(QUELMO_POPOVER_QML)));
        object.reset(component.create());
        error = component.errorString();
    }
    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(object.get()); }
};

void click(QQuickView& view, QQuickItem* target)
{
    QTest::mouseClick(&view, Qt::LeftButton, {}, target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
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
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("dark");
        // Each stage, and the moments whose look changed: a step at work (spinners), the wait for
        // the browser (and for a page no browser could open, on a first and a second attempt), the
        // keyboard's focus ring on the sidebar.
        const std::pair<const char*, const char*> shots[] = {
            {"intro", ""}, {"signIn", ""}, {"installExtension", ""}, {"setupDNS", ""}, {"ready", ""},
            {"setupDNS", "busy"}, {"signIn", "waiting"}, {"signIn", "nobrowser"}, {"signIn", "secondtry"}, {"ready", "focus"}};
        for (const auto& [stage, variant] : shots)
            for (const bool dark : {false, true})
                QTest::addRow("%s%s%s-%s", stage, *variant ? "-" : "", variant, dark ? "dark" : "light")
                    << QString::fromLatin1(stage) << QString::fromLatin1(variant) << dark;
    }

    void render()
    {
        QFETCH(QString, stage);
        QFETCH(QString, variant);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        QQuickView view;
        prepareAppEngine(*view.engine());
        const QString error = loadScene(view, QStringLiteral(QUELMO_SCREENS_QML), theme.background());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QQuickItem* root = view.rootObject();
        QVERIFY(showScene(view, stage));
        QQuickItem* stageItem = item(root, QStringLiteral("stage"));
        QVERIFY(stageItem);
        QTRY_COMPARE(stageItem->opacity(), 1.0);
        if (stage == QLatin1String("intro")) {
            // The explainer's button rises into place last.
            QQuickItem* button = item(root, QStringLiteral("setupPrimaryAction"));
            QVERIFY(button);
            QTRY_COMPARE(button->opacity(), 1.0);
        }
        if (variant == QLatin1String("busy")) {
            QQuickItem* screen = item(root, QStringLiteral("screen-setupDNS"));
            QVERIFY(screen);
            screen->property("viewModel").value<QObject*>()->setProperty("isProvisioning", true);
        } else if (variant == QLatin1String("waiting") || variant == QLatin1String("nobrowser")) {
            QQuickItem* screen = item(root, QStringLiteral("screen-signIn"));
            QVERIFY(screen);
            screen->setProperty("waitingForAuth", true);
            if (variant == QLatin1String("nobrowser"))
                screen->property("authService").value<QObject*>()->setProperty(
                    "manualSignInAddress", QStringLiteral("http://127.0.0.1:39113/login?provider=google&state=Xq3v9bUa0kR2mJtW7yLcHn4pZsE1dGfA6oViTuYeBw8"));
        } else if (variant == QLatin1String("secondtry")) {
            // With no browser: "Continue with Google", Cancel, "Continue with Google" again.
            QObject* auth = item(root, QStringLiteral("screen-signIn"))->property("authService").value<QObject*>();
            auth->setProperty("browserOpens", false);
            auth->setProperty("statePadding", QStringLiteral("Xq3v9bUa0kR2mJtW7yLcHn4pZsE1dGfA6oViTuYeBw8"));
            for (const char* name : {"googleButton", "cancelButton", "googleButton"}) {
                QTRY_VERIFY2(item(root, QString::fromLatin1(name)), name);
                QTest::qWait(50);
                click(view, item(root, QString::fromLatin1(name)));
            }
            QTRY_VERIFY(item(root, QStringLiteral("addressText")));
        } else if (variant == QLatin1String("focus")) {
            view.requestActivate();
            QTRY_VERIFY(view.isActive());
            QTest::keyClick(&view, Qt::Key_Tab);
            QTest::keyClick(&view, Qt::Key_Down);
        }
        QTest::qWait(variant.isEmpty() ? 50 : 300);

        const QImage image = view.grabWindow();
        QCOMPARE(image.size(), QSize(800, 560));
        const QString dir = QStringLiteral(QUELMO_SCREENS_OUT);
        QDir().mkpath(dir);
        const QString name = variant.isEmpty() ? stage : stage + QLatin1Char('-') + variant;
        QVERIFY(image.save(QStringLiteral("%1/%2-%3.png").arg(dir, name, dark ? "dark" : "light")));

        if (variant == QLatin1String("busy")) {
            // A white spinner turns on the button in place of the label.
            QQuickItem* spinner = item(root, QStringLiteral("busySpinner"));
            QVERIFY(spinner);
            QVERIFY(countNear(image, spinner, Qt::white) > 20);
            return;
        }
        if (variant == QLatin1String("nobrowser") || variant == QLatin1String("secondtry")) {
            // The address's box, then the copy button, the waiting line and Cancel, one under the
            // other, all inside the window.
            qreal above = 0;
            for (const char* name : {"waitingSpinner", "addressBox", "copyAddressButton", "waitingText", "cancelButton"}) {
                QQuickItem* shown = item(root, QString::fromLatin1(name));
                QVERIFY2(shown, name);
                const QRectF area = shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height()));
                QVERIFY2(QRectF(0, 0, 800, 560).contains(area), name);
                QVERIFY2(area.top() >= above, name);
                above = area.bottom();
            }
            QQuickItem* address = item(root, QStringLiteral("addressText"));
            QVERIFY(countNear(image, address, theme.textPrimary(), 60) > 50);
            // Cancel takes the click.
            click(view, item(root, QStringLiteral("cancelButton")));
            QTRY_VERIFY(item(root, QStringLiteral("googleButton")));
            return;
        }
        if (variant == QLatin1String("waiting")) {
            // The spinner is drawn in the theme's secondary text colour, visible on either background.
            QQuickItem* spinner = item(root, QStringLiteral("waitingSpinner"));
            QVERIFY(spinner);
            QVERIFY(countNear(image, spinner, theme.textSecondary(), 40) > 20);
            return;
        }
        if (variant == QLatin1String("focus")) {
            // The keyboard's row wears the accent ring, a line of the background inside it.
            QQuickItem* row = item(root, QStringLiteral("nav-Blocklist"));
            QVERIFY(row && row->hasActiveFocus());
            QVERIFY(near(pixelAt(image, row, {row->width() / 2, -2}), theme.accent(), 12));
            QVERIFY(near(pixelAt(image, row, {row->width() / 2, -0.5}), theme.background(), 12));
            return;
        }

        // The window's background, in a corner nothing else draws over.
        QVERIFY(near(image.pixelColor(790, 550), theme.background(), 3));

        if (stage == QLatin1String("signIn")) {
            // The provider buttons stay white in both appearances.
            QQuickItem* google = item(root, QStringLiteral("googleButton"));
            QVERIFY(google);
            QVERIFY(near(pixelAt(image, google, {6, google->height() / 2}), Qt::white, 3));
            // On the light appearance's white background an outline shows their edge.
            if (!dark) {
                int edge = 255;
                for (const qreal x : {-0.5, 0.0, 0.5, 1.0})
                    edge = qMin(edge, pixelAt(image, google, {x, google->height() / 2}).lightness());
                QVERIFY(edge < 235);
            }
        } else if (stage == QLatin1String("ready")) {
            QQuickItem* dot = item(root, QStringLiteral("protectedDot"));
            QVERIFY(dot);
            QVERIFY(near(pixelAt(image, dot, {3, 3}), theme.accent(), 10));
            // The chosen row is tinted with the accent.
            QQuickItem* home = item(root, QStringLiteral("nav-Home"));
            QVERIFY(home);
            QVERIFY(near(pixelAt(image, home, {home->width() - 3, home->height() / 2}), over(theme.accent(), 0.08, theme.background()), 3));
            QQuickItem* badge = item(root, QStringLiteral("badge"));
            QVERIFY(badge);
        } else {
            // The primary button in the accent's fill.
            QQuickItem* button = item(root, QStringLiteral("setupPrimaryAction"));
            QVERIFY(button);
            QVERIFY(near(pixelAt(image, button, {6, button->height() / 2}), theme.accentFill(), 3));
        }
        if (stage == QLatin1String("installExtension") || stage == QLatin1String("setupDNS")) {
            // The mascot's disc is in the accent while setup is under way.
            QQuickItem* mascot = item(root, QStringLiteral("mascot"));
            QVERIFY(mascot);
            QVERIFY(near(pixelAt(image, mascot, {6, mascot->height() / 2}), theme.accent(), 6));
        }
    }

    // The popover window follows the same appearance as the main window and draws its frame, so
    // its edges show over a window of the same colour.
    void popover_data()
    {
        QTest::addColumn<bool>("dark");
        // Protected, or signed in before setup has finished (the switch waits, saying why).
        QTest::addColumn<bool>("unfinished");
        QTest::newRow("light") << false << false;
        QTest::newRow("dark") << true << false;
        QTest::newRow("unfinished-light") << false << true;
        QTest::newRow("unfinished-dark") << true << true;
    }

    void popover()
    {
        QFETCH(bool, dark);
        QFETCH(bool, unfinished);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);

        PopoverWindow popover;
        QQuickWindow* window = popover.window();
        QVERIFY2(window, qPrintable(popover.error));
        if (unfinished) {
            popover.object->property("authService").value<QObject*>()->setProperty("onboardingComplete", false);
            QObject* proxy = popover.object->property("proxyManager").value<QObject*>();
            proxy->setProperty("isEnabled", false);
            proxy->setProperty("protectionStatus", QStringLiteral("off"));
            popover.object->property("contentFilterManager").value<QObject*>()->setProperty("isEnabled", false);
        }
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->width(), 280);
        QTest::qWait(250); // the switch's knob settles

        const QImage image = window->grabWindow();
        const QString name = unfinished ? QStringLiteral("popover-unfinished") : QStringLiteral("popover");
        QVERIFY(image.save(QStringLiteral("%1/%2-%3.png").arg(QStringLiteral(QUELMO_SCREENS_OUT), name, dark ? "dark" : "light")));
        if (unfinished) {
            QQuickItem* toggle = item(window->contentItem(), QStringLiteral("protectionSwitch"));
            QVERIFY(toggle && !toggle->isEnabled());
            QCOMPARE(item(window->contentItem(), QStringLiteral("dnsStatusText"))->property("text").toString(),
                     QStringLiteral("Finish setting up Quelmo in its window to turn on protection."));
            return;
        }
        QQuickItem* root = window->contentItem();
        QVERIFY(near(image.pixelColor(image.width() - 6, image.height() - 6), theme.background(), 3));
        for (const QPoint edge : {QPoint(0, image.height() / 2), QPoint(image.width() - 1, image.height() / 2),
                                  QPoint(image.width() / 2, 0), QPoint(image.width() / 2, image.height() - 1)})
            QVERIFY2(near(image.pixelColor(edge), theme.borderStrong(), 6), qPrintable(image.pixelColor(edge).name()));
        QQuickItem* toggle = item(root, QStringLiteral("protectionSwitch"));
        QVERIFY(toggle);
        QVERIFY(near(pixelAt(image, toggle, {4, toggle->height() / 2}), theme.accent(), 10));
        QQuickItem* dot = item(root, QStringLiteral("statusDot"));
        QVERIFY(near(pixelAt(image, dot, {3, 3}), theme.success(), 10));
    }

    // The popover's keys, and its state across closing and opening.
    void popoverKeys()
    {
        PopoverWindow popover;
        QQuickWindow* window = popover.window();
        QVERIFY2(window, qPrintable(popover.error));
        auto* app = window->property("app").value<QObject*>();
        QQuickItem* menu = item(window->contentItem(), QStringLiteral("menuBarView"));
        QVERIFY(menu);
        auto open = [window] {
            QMetaObject::invokeMethod(window, "open");
            return QTest::qWaitForWindowActive(window);
        };
        QVERIFY(open());
        QVERIFY(menu->hasActiveFocus());

        // Closed with the sign-out question open, it opens on the menu again.
        menu->setProperty("showSignOutConfirm", true);
        window->hide();
        QVERIFY(open());
        QCOMPARE(menu->property("showSignOutConfirm").toBool(), false);

        // Escape closes the question first, then the popover.
        menu->setProperty("showSignOutConfirm", true);
        QTest::keyClick(window, Qt::Key_Escape);
        QCOMPARE(menu->property("showSignOutConfirm").toBool(), false);
        QVERIFY(window->isVisible());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!window->isVisible());

        // The desktop's quit key quits.
        QVERIFY(open());
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(app->property("quits").toInt(), 1);
    }
};

QTEST_MAIN(ScreensTest)
#include "tst_screens.moc"
