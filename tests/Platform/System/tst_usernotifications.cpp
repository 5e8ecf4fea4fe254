#include "SessionBusTestCase.h"

#include <UserNotifications.h>

#include <QCoroTask>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

using namespace quelmo;

namespace {

// The session's notification server, recording what it is asked to show.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        uint replaces;
        QString title;
        QString body;
        QVariantMap hints;
    };
    QList<Shown> shown;
    uint nextId = 41;

public slots:
    uint Notify(const QString&, uint replacesId, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int)
    {
        shown << Shown{replacesId, summary, body, hints};
        return replacesId ? replacesId : ++nextId;
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }
};

} // namespace

class TestUserNotifications : public SessionBusTestCase {
    Q_OBJECT

private slots:

    void showsThroughTheServer()
    {
        UserNotifications notifications;
        // No server yet: no authorization, and showing fails with the bus's reason.
        QVERIFY(!QCoro::waitFor(notifications.requestAuthorization()));
        QVERIFY(!QCoro::waitFor(notifications.show({"auth-success", "Signed in to Quelmo", "Click", true})).isEmpty());

        QDBusConnection bus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("fake-notifications"));
        FakeNotificationServer server;
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

        QVERIFY(QCoro::waitFor(notifications.requestAuthorization()));
        const UserNotifications::Notification signedIn{"auth-success", "Signed in to Quelmo",
                                                       "Click the Quelmo icon in the menu bar to continue.", true};
        QCOMPARE(QCoro::waitFor(notifications.show(signedIn)), QString());
        QCOMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown[0].title, QStringLiteral("Signed in to Quelmo"));
        QCOMPARE(server.shown[0].body, QStringLiteral("Click the Quelmo icon in the menu bar to continue."));
        QCOMPARE(server.shown[0].replaces, 0u);
        QVERIFY(server.shown[0].hints.contains(QStringLiteral("sound-name")));

        // The same identifier replaces the notification; another one stands beside it.
        QCOMPARE(QCoro::waitFor(notifications.show(signedIn)), QString());
        QCOMPARE(QCoro::waitFor(notifications.show({"other", "Title", "Body", false})), QString());
        QCOMPARE(server.shown[1].replaces, 42u);
        QCOMPARE(server.shown[2].replaces, 0u);
        QVERIFY(!server.shown[2].hints.contains(QStringLiteral("sound-name")));

        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }

    void remoteRegistrationFailsLater()
    {
        UserNotifications notifications;
        QSignalSpy failed(&notifications, &UserNotifications::remoteNotificationRegistrationFailed);
        QSignalSpy registered(&notifications, &UserNotifications::remoteNotificationsRegistered);
        notifications.registerForRemoteNotifications();
        QVERIFY(failed.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QVERIFY(failed.first().first().toString().contains(QStringLiteral("no push service")));
        QVERIFY(registered.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUserNotifications)
#include "tst_usernotifications.moc"
