// With a system tray: the application lives on when its window closes, and the tray's popover
// brings the window back; both follow the appearance choice and, for "system", the desktop
// portal's colour scheme as it changes. Runs under Xvfb and a private session bus with a tray
// host and a desktop portal of the test's own.
#include <QuelmoMacApp.h>

#include <MacAppDelegate.h>
#include <ShellTestSupport.h>
#include <StandInProcess.h>
#include <Theme.h>
#include <UserDefaults.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

using namespace quelmo;

namespace {

// Depth-first search of the visual item tree (childItems, not QObject children) for the first
// visible item with this objectName; a parent is checked before its children, so an outer match
// wins, and the children of a hidden item are still searched. Returns nullptr when nothing visible
// matches.
QQuickItem* findItem(QQuickItem* item, const QString& name)
{
    if (item->objectName() == name && item->isVisible())
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

// The portal's colour scheme setting: 1 dark, 2 light. Answers on a connection of its own.
class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // The connection is kept by value so that setScheme can emit its change signals on the same
    // connection the object is registered on.
    explicit PortalSettings(QDBusConnection bus) : m_bus(bus) {}
    void setScheme(uint scheme)
    {
        // The new scheme is stored before the signal goes out, so a Read that the signal prompts
        // already answers with the new value.
        m_scheme = scheme;
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                          QStringLiteral("org.freedesktop.portal.Settings"),
                                                          QStringLiteral("SettingChanged"));
        changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(scheme));
        m_bus.send(changed);
    }

public slots:
    // Read answers one variant deeper than the change signal carries.
    QDBusVariant Read(const QString& group, const QString& key)
    {
        // Any other group or key gets an empty variant.
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return {};
        return QDBusVariant(QVariant::fromValue(QDBusVariant(m_scheme)));
    }

private:
    QDBusConnection m_bus;
    // Starts as dark, so a Read that comes before any setScheme answers dark.
    uint m_scheme = 1;
};

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
    // Skips the whole case unless it runs on xcb with a session bus. m_busAddress was read when
    // the test object was built, so the address is put back here even if the isolation step
    // changed the variable. The tray watcher must have registered its name before QSystemTrayIcon
    // can report a tray, hence the wait of up to 20 s.
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected() || QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs Xvfb and a session bus (run through ctest)");
        isolateTestEnvironment();
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress); // the private test bus, kept
        QVERIFY2(m_standIn.isReady(), qPrintable(m_standIn.error()));
        qputenv("QUELMO_CONFIG", m_standIn.writeConfigFile().toUtf8());
        qputenv("QUELMO_EXTENSION_MANAGER", "scripted");

        m_watcher.start(QStringLiteral(QUELMO_TRAY_WATCHER), {});
        QVERIFY(m_watcher.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                     QStringLiteral("org.kde.StatusNotifierWatcher")),
                                 20000);
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());

        // A second, named connection to the same bus, so the fake portal is a bus client separate
        // from the app's own session connection. The object is registered before the service name,
        // so it can already answer once the name appears.
        QDBusConnection portalBus = QDBusConnection::connectToBus(QString::fromLatin1(m_busAddress), QStringLiteral("portal"));
        m_portal = std::make_unique<PortalSettings>(portalBus);
        QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal.get(), QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }

    void cleanupTestCase()
    {
        // Kills the watcher only if it still runs; waitForFinished then reaps the process.
        if (m_watcher.state() != QProcess::NotRunning) {
            m_watcher.kill();
            m_watcher.waitForFinished();
        }
    }

    // Once a tray exists the app must not quit when its last window closes: the window is closed,
    // and aboutToQuit must not fire even after a short grace period. The popover's openRow must
    // then show the main window again and hide the popover.
    void closingTheWindowKeepsRunningAndThePopoverReopensIt()
    {
        MacAppDelegate delegate(MacAppDelegate::processServices());
        QuelmoMacApp app(&delegate);
        QVERIFY(app.start());
        QVERIFY(app.hasTray());
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        QQuickWindow* window = app.mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(800, 560));

        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        window->close();
        QTRY_VERIFY(!window->isVisible());
        // Gives a deferred quit time to arrive before the spy is checked.
        QTest::qWait(100);
        QCOMPARE(quitting.count(), 0);

        app.togglePopover();
        QQuickWindow* popover = app.popoverWindow();
        QVERIFY(popover);
        QVERIFY(QTest::qWaitForWindowExposed(popover));
        QCOMPARE(popover->width(), 280);
        QQuickItem* openRow = findItem(popover->contentItem(), QStringLiteral("openRow"));
        QVERIFY(openRow);
        // Clicks the row's centre, mapped to scene coordinates because the click goes to the
        // popover window.
        QTest::mouseClick(popover, Qt::LeftButton, {}, openRow->mapToScene(QPointF(openRow->width() / 2, openRow->height() / 2)).toPoint());
        QTRY_VERIFY(window->isVisible());
        QVERIFY(!popover->isVisible());
    }

    void bothSurfacesFollowTheAppearance()
    {
        // The choice and the desktop's scheme are set before the app starts, so the first
        // appearance comes from the portal's Read at launch.
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("system"));
        m_portal->setScheme(1);
        MacAppDelegate delegate(MacAppDelegate::processServices());
        QuelmoMacApp app(&delegate);
        QVERIFY(app.start());
        app.togglePopover();
        Theme& theme = *Theme::instance();
        auto surfacesAre = [&](bool dark) {
            // Each check needs the Theme flag and the colours of both windows to agree: 0x191919
            // for dark, white for light.
            const QColor background = dark ? QColor(0x19, 0x19, 0x19) : QColor(Qt::white);
            return theme.dark() == dark && app.mainWindow()->color() == background && app.popoverWindow()->color() == background;
        };
        // A desktop in dark mode at launch, then switched while the application runs.
        QTRY_VERIFY(surfacesAre(true));
        m_portal->setScheme(2);
        QTRY_VERIFY(surfacesAre(false));
        m_portal->setScheme(1);
        QTRY_VERIFY(surfacesAre(true));

        // An explicit choice wins over the desktop; a text that is no exact choice follows it.
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("light"));
        // QVERIFY rather than QTRY: a change to the stored choice must reach both windows at once,
        // while portal changes travel over D-Bus and need polling.
        QVERIFY(surfacesAre(false));
        // "Dark" with a capital D is no exact choice, so it follows the desktop. The desktop is
        // still dark here, which is why the result is dark; the switch to scheme 2 that follows
        // proves it follows the desktop.
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("Dark"));
        QVERIFY(surfacesAre(true));
        m_portal->setScheme(2);
        QTRY_VERIFY(surfacesAre(false));
        // Lower-case "dark" is an exact choice and wins over the desktop, which is now light.
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("dark"));
        QVERIFY(surfacesAre(true));
    }

    // The tray glyph stands out on the panel: without the installed symbolic icon, light on a
    // dark desktop and dark on a light one, following changes; with it, the icon goes by name for
    // the desktop to draw in its panel's colours.
    void theTrayGlyphShowsOnLightAndDarkPanels()
    {
        // The window is set to light and the desktop to dark, so a light glyph shows that the
        // desktop decides.
        UserDefaults::standard().setValue(QStringLiteral("macAppearance"), QStringLiteral("light"));
        m_portal->setScheme(1);
        MacAppDelegate delegate(MacAppDelegate::processServices());
        // Average lightness of the nearly opaque pixels (alpha above 200) of a 22×22 rendering of
        // the tray icon, or -1 when there are none, hence the >= 0 guard further down.
        auto glyphLightness = [](QuelmoMacApp& app) {
            const QImage image = app.trayItem()->icon().pixmap(22, 22).toImage();
            int sum = 0, count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() > 200)
                        sum += pixel.lightness(), ++count;
            return count > 0 ? sum / count : -1;
        };
        {
            // This first app lives inside a block, so it is destroyed before the second one is
            // built on the same delegate.
            QuelmoMacApp app(&delegate);
            QVERIFY(app.start());
            QVERIFY(app.trayItem());
            // The desktop's appearance decides, not the window's.
            QTRY_VERIFY(glyphLightness(app) > 180);
            m_portal->setScheme(2);
            QTRY_VERIFY(glyphLightness(app) >= 0 && glyphLightness(app) < 80);
        }

        // Builds a temporary hicolor theme with one scalable symbolic directory and copies the
        // symbolic tray icon into it, so the icon can be found by name.
        QTemporaryDir icons;
        const QString theme = icons.filePath(QStringLiteral("hicolor"));
        QVERIFY(QDir(theme).mkpath(QStringLiteral("symbolic/apps")));
        QFile index(theme + QStringLiteral("/index.theme"));
        QVERIFY(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                    "[symbolic/apps]\nMinSize=8\nSize=16\nMaxSize=512\nType=Scalable\n");
        index.close();
        QVERIFY(QFile::copy(QStringLiteral(QUELMO_TRAY_SYMBOLIC_ICON), theme + QStringLiteral("/symbolic/apps/quelmo-tray-symbolic.svg")));
        const QStringList searchPaths = QIcon::themeSearchPaths();
        const QString themeName = QIcon::themeName();
        // Puts back the icon search paths and theme name whenever the function returns, including
        // an early return from a failed QVERIFY.
        const auto restore = qScopeGuard([&] {
            QIcon::setThemeSearchPaths(searchPaths);
            QIcon::setThemeName(themeName);
        });
        QIcon::setThemeSearchPaths({icons.path()});
        QIcon::setThemeName(QStringLiteral("hicolor"));
        QuelmoMacApp app(&delegate);
        QVERIFY(app.start());
        QCOMPARE(app.trayItem()->icon().name(), QStringLiteral("quelmo-tray-symbolic"));
    }

private:
    // Initialised when the test object is constructed, before initTestCase runs.
    QByteArray m_busAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    test::StandInProcess m_standIn;
    QProcess m_watcher;
    // Owned here because the bus connection holds the registered object only by pointer.
    std::unique_ptr<PortalSettings> m_portal;
};

QTEST_MAIN(TrayTest)
#include "tst_tray.moc"
