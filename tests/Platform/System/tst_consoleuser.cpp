#include "PrivateBus.h"

#include <ConsoleUser.h>

#include <QCoroTask>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quelmo;

namespace {

// Accounts every Debian system has.
constexpr uint daemonUid = 1;
constexpr uint nobodyUid = 65534;
constexpr uint noAccountUid = 3999999;

QString writeSeat(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("seat0"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

// logind's seat0 and one session, answering the two property reads the look-up makes.
class FakeLogind : public QDBusVirtualObject {
public:
    uint sessionUid = daemonUid;
    bool seatHasSession = true;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") || message.member() != QLatin1String("Get"))
            return false;
        const QString property = message.arguments().value(1).toString();
        QDBusArgument value;
        value.beginStructure();
        if (message.path() == QLatin1String("/org/freedesktop/login1/seat/seat0") && property == QLatin1String("ActiveSession")) {
            value << (seatHasSession ? QStringLiteral("c2") : QString())
                  << QDBusObjectPath(seatHasSession ? QStringLiteral("/org/freedesktop/login1/session/c2") : QStringLiteral("/"));
        } else if (message.path() == QLatin1String("/org/freedesktop/login1/session/c2") && property == QLatin1String("User")) {
            value << sessionUid << QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/_1"));
        } else {
            return false;
        }
        value.endStructure();
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)))));
        return true;
    }
};

} // namespace

class TestConsoleUser : public QObject {
    Q_OBJECT
    PrivateBus m_bus;

private slots:
    void initTestCase() { m_bus.becomeSystemBus(); }
    void cleanup() { qunsetenv("SUDO_UID"); }

    void readsTheSeatFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("uid"); // -1 = none
        QTest::newRow("logind's file") << QByteArray("# This is private data.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 c1\nUIDS=1000 0\n") << 1000;
        QTest::newRow("no active session") << QByteArray("IS_SEAT0=1\nSESSIONS=\n") << -1;
        QTest::newRow("garbage uid") << QByteArray("ACTIVE_UID=12a\n") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void readsTheSeatFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, uid);
        const auto found = ConsoleUser::activeUidInSeatFile(text);
        QCOMPARE(found ? int(*found) : -1, uid);
    }

    // Without a bus: the seat file, then SUDO_UID, then this process's user.
    void fallsBackInOrder()
    {
        QTemporaryDir dir;
        ConsoleUser::Sources sources;
        sources.useLogind = false;
        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(daemonUid) + "\n");
        qputenv("SUDO_UID", QByteArray::number(nobodyUid));
        QCOMPARE(ConsoleUser::current(sources)->name, QStringLiteral("daemon"));

        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(noAccountUid) + "\n");
        QCOMPARE(ConsoleUser::current(sources)->name, QStringLiteral("nobody"));
        sources.seatFile = dir.filePath(QStringLiteral("missing"));
        QCOMPARE(ConsoleUser::current(sources)->uid, nobodyUid);

        qunsetenv("SUDO_UID");
        QCOMPARE(ConsoleUser::current(sources), ConsoleUser::forUid(uint(::getuid())));
        sources.useProcessUser = false;
        QVERIFY(!ConsoleUser::current(sources));
    }

    void accountEntries()
    {
        const auto root = ConsoleUser::forUid(0);
        QVERIFY(root);
        QCOMPARE(root->name, QStringLiteral("root"));
        QCOMPARE(root->home, QStringLiteral("/root"));
        QVERIFY(!ConsoleUser::forUid(noAccountUid));
    }

    void asksLogindFirst()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        QTemporaryDir dir;
        ConsoleUser::Sources sources;
        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(nobodyUid) + "\n");

        // No logind on the bus: the seat file answers.
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);

        QDBusConnection bus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("fake-logind"));
        FakeLogind logind;
        QVERIFY(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::SubPath));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.login1")));

        const auto user = QCoro::waitFor(ConsoleUser::find(sources));
        QVERIFY(user);
        QCOMPARE(user->uid, daemonUid);
        QCOMPARE(user->name, QStringLiteral("daemon"));

        // A seat with no active session, or a session user without an account, is no answer.
        logind.seatHasSession = false;
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);
        logind.seatHasSession = true;
        logind.sessionUid = noAccountUid;
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);

        bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    }
};

QTEST_GUILESS_MAIN(TestConsoleUser)
#include "tst_consoleuser.moc"
