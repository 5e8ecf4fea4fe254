// With a system tray: the application lives on when its window closes, and the tray's popover
// brings the window back. Runs under Xvfb and a private session bus with a tray host.
#include <QuelmoMacApp.h>

#include <MacAppDelegate.h>
#include <ShellTestSupport.h>
#include <StandInProcess.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace quelmo;

namespace {

QQuickItem* findItem(QQuickItem* item, const QString& name)
{
    if (item->objectName() == name && item->isVisible())
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

private slots:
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
    }

    void cleanupTestCase()
    {
        if (m_watcher.state() != QProcess::NotRunning) {
            m_watcher.kill();
            m_watcher.waitForFinished();
        }
    }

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
        QTest::qWait(100);
        QCOMPARE(quitting.count(), 0);

        app.togglePopover();
        QQuickWindow* popover = app.popoverWindow();
        QVERIFY(popover);
        QVERIFY(QTest::qWaitForWindowExposed(popover));
        QCOMPARE(popover->width(), 280);
        QQuickItem* openRow = findItem(popover->contentItem(), QStringLiteral("openRow"));
        QVERIFY(openRow);
        QTest::mouseClick(popover, Qt::LeftButton, {}, openRow->mapToScene(QPointF(openRow->width() / 2, openRow->height() / 2)).toPoint());
        QTRY_VERIFY(window->isVisible());
        QVERIFY(!popover->isVisible());
    }

private:
    QByteArray m_busAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    test::StandInProcess m_standIn;
    QProcess m_watcher;
};

QTEST_MAIN(TrayTest)
#include "tst_tray.moc"
