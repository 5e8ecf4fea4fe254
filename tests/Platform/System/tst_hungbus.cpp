// A system bus that takes connections and never answers them (a dbus-daemon that hangs): the
// daemons' host and their look-up of the console user go on without it.
#include <ConsoleUser.h>
#include <ProviderHost.h>
#include <SystemBus.h>
#include <SystemConfigStore.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quelmo;

namespace {

class CountingProvider : public Provider {
public:
    QStringList events;
    QCoro::Task<QString> start() override
    {
        events << QStringLiteral("start");
        co_return QString();
    }
    QCoro::Task<> stop(int reason) override
    {
        events << QStringLiteral("stop %1").arg(reason);
        co_return;
    }
};

} // namespace

class TestHungBus : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    int m_listener = -1;

private slots:
    // Listens, never accepts: a connect succeeds and the bus's greeting never comes.
    void initTestCase()
    {
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("bus")));
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(path.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QVERIFY(::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::listen(m_listener, 64) == 0);
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    }
    void cleanupTestCase() { ::close(m_listener); }

    // The console user comes from logind's seat file and the provider starts for them at once;
    // SIGTERM's stop asks the bus nothing either.
    void startsAndStopsWithoutTheBus()
    {
        const auto me = ConsoleUser::forUid(uint(::getuid()));
        QVERIFY(me);
        const QString seat = m_dir.filePath(QStringLiteral("seat0"));
        QFile seatFile(seat);
        QVERIFY(seatFile.open(QIODevice::WriteOnly));
        seatFile.write("ACTIVE_UID=" + QByteArray::number(me->uid) + "\n");
        seatFile.close();
        const QString configurations = m_dir.filePath(QStringLiteral("configurations"));
        SystemConfigStore app(configurations);
        SystemConfiguration enabled;
        enabled.enabled = true;
        enabled.providerBundleIdentifier = QStringLiteral("com.quelmo.mac.dnsproxy");
        app.saveNow(SystemConfigKind::DNSProxy, enabled);

        ConsoleUserWatcher console(seat);
        UserConfigurations users{&console, m_dir.filePath(QStringLiteral("dnsproxy.user"))};
        users.directoryFor = [configurations](const ConsoleUser&) { return configurations; };
        CountingProvider provider;
        ProviderHost host(users, SystemConfigKind::DNSProxy, provider);

        QElapsedTimer took;
        took.start();
        host.run();
        QVERIFY2(took.elapsed() < 1000, qPrintable(QStringLiteral("run() took %1 ms").arg(took.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(host.isRunning(), 5000);
        QCOMPARE(console.user(), me);
        QVERIFY(!SystemBus::instance().connection());

        host.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(!host.isRunning(), 5000);
        QCOMPARE(provider.events, (QStringList{"start", "stop 1"}));
    }
};

QTEST_GUILESS_MAIN(TestHungBus)
#include "tst_hungbus.moc"
