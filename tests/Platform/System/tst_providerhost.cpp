/*
 * Tests ProviderHost, which starts, stops, sleeps and wakes a Provider according to a stored
 * SystemConfiguration. The tests run on a private D-Bus that stands in as the system bus.
 * RecordingProvider logs each call as a string, and every test checks the whole ordered list, with
 * the stop reason number included. Daemon bundles a temporary folder, a store, a provider and a
 * host. FakeLogin1 and FakeSystemd answer only the logind and systemd calls the host makes, so the
 * tests can drive sleep, shutdown and restart. A few tests launch the system helper as a separate
 * process and read its output lines.
 */
#include "FakeLogind.h"
#include "PrivateBus.h"

#include <Logger.h>
#include <ProviderHost.h>
#include <SystemConfigStore.h>

#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <unistd.h>

using namespace quelmo;

namespace {

// A provider that records every call; its start can be held open to see what arrives meanwhile.
class RecordingProvider : public QObject, public Provider {
    Q_OBJECT
public:
    // Ordered record of calls; stop is logged as "stop N" with the host's reason, so expected
    // lists pin reasons too.
    QStringList events;
    // When true, start suspends until release is emitted, letting a test act while a start is
    // still pending.
    bool holdStart = false;
    // Returned from start; the tests treat a non-empty value as a failed start and an empty one as
    // success.
    QString startError;

    // "start" is logged before any suspension and "started" after it, so a list holding only
    // "start" means the start is still in progress.
    QCoro::Task<QString> start() override
    {
        events << QStringLiteral("start");
        // Resumes on the next emission of release, so the test must emit release to let start
        // return.
        if (holdStart)
            co_await qCoro(this, &RecordingProvider::release);
        events << QStringLiteral("started");
        co_return QString(startError);
    }
    // The reason is appended as a decimal number, e.g. reason 9 gives "stop 9".
    QCoro::Task<> stop(int reason) override
    {
        events << QStringLiteral("stop %1").arg(reason);
        co_return;
    }
    QCoro::Task<> sleep() override
    {
        events << QStringLiteral("sleep");
        co_return;
    }
    // Not a coroutine, so the "wake" entry is recorded as soon as the host calls it.
    void wake() override { events << QStringLiteral("wake"); }

signals:
    void release();
};

// Every test uses the same bundle identifier, so only the enabled flag differs between saved
// configurations.
SystemConfiguration withEnabled(bool enabled)
{
    SystemConfiguration c;
    c.enabled = enabled;
    c.providerBundleIdentifier = QStringLiteral("com.quelmo.mac.dnsproxy");
    return c;
}

// A daemon's side: its folder, store, provider and host, with the configuration enabled or not.
struct Daemon {
    // The body runs after every member, host included, is built, so the configuration is already
    // on disk before a test calls run.
    explicit Daemon(bool enabled, SystemConfigKind kind = SystemConfigKind::DNSProxy) : kind(kind)
    {
        store.saveNow(kind, withEnabled(enabled));
    }
    // Members are built in declaration order: store needs dir, and host needs store, kind and
    // provider, so this order must not change.
    SystemConfigKind kind;
    QTemporaryDir dir;
    SystemConfigStore store{dir.path()};
    RecordingProvider provider;
    ProviderHost host{store, kind, provider};
};

// logind's manager, as much of it as the host uses: sleep delay locks and PrepareForSleep.
class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Read ends of the pipes handed out as delay locks; this object owns them and closes them on
    // destruction.
    QList<int> lockReadEnds;
    ~FakeLogin1() override
    {
        for (int fd : lockReadEnds)
            ::close(fd);
    }
    // A lock is held while the host keeps the write end of its pipe open.
    bool lockHeld() const
    {
        for (int fd : lockReadEnds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0)
                return true;
        }
        return false;
    }
public slots:
    // Only a sleep lock in delay mode is granted; any other request gets an invalid descriptor.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode)
    {
        if (what != QLatin1String("sleep") || mode != QLatin1String("delay"))
            return {};
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        lockReadEnds << fds[0];
        // QDBusUnixFileDescriptor duplicates the descriptor, so closing the original leaves the
        // host's copy as the only writer, and the host releases the lock by closing it.
        QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return handed;
    }
};

// The service manager, as much as a stopping daemon asks of it: its unit's pending job.
class FakeSystemd : public QDBusVirtualObject {
public:
    // The job type reported for the unit: "restart", "try-restart", "stop", or empty for no job.
    QString jobType;   // empty: no job

    QString introspect(const QString&) const override { return {}; }
    // Answers GetUnitByPID with a fixed unit path, plus Properties.Get for the unit's Job and for
    // that job's JobType; anything else is left unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString unit = QStringLiteral("/org/freedesktop/systemd1/unit/quelmo_2ddnsproxy_2eservice");
        const QString job = QStringLiteral("/org/freedesktop/systemd1/job/42");
        if (message.member() == QLatin1String("GetUnitByPID")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(unit))));
            return true;
        }
        if (message.member() != QLatin1String("Get"))
            return false;
        // Properties.Get takes the interface then the property name, so the name is the second
        // argument.
        const QString property = message.arguments().value(1).toString();
        QVariant value;
        if (message.path() == unit && property == QLatin1String("Job")) {
            QDBusArgument pending;
            pending.beginStructure();
            // The Job property is a (id, object path) structure; id 0 with path "/" is how no
            // pending job is reported.
            pending << uint(jobType.isEmpty() ? 0 : 42) << QDBusObjectPath(jobType.isEmpty() ? QStringLiteral("/") : job);
            pending.endStructure();
            value = QVariant::fromValue(pending);
        } else if (message.path() == job && property == QLatin1String("JobType")) {
            value = jobType;
        } else {
            return false;
        }
        // Get returns a variant, so the value is wrapped in QDBusVariant before replying.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
};

// Accounts every Debian system has, standing in for two people of the machine.
const ConsoleUser alice = *ConsoleUser::forUid(1);       // "daemon"
const ConsoleUser bob = *ConsoleUser::forUid(65534);     // "nobody"

} // namespace

class TestProviderHost : public QObject {
    Q_OBJECT
    PrivateBus m_bus;

private slots:
    // Runs before every test, so the host's logind and systemd calls reach the fakes registered on
    // this bus.
    void initTestCase() { m_bus.becomeSystemBus(); }

    void followsTheConfiguration()
    {
        QTemporaryDir dir;
        // Two stores share one folder: writes through app must reach daemon's store as change
        // notifications.
        SystemConfigStore app(dir.path());
        SystemConfigStore daemon(dir.path());
        RecordingProvider provider;
        ProviderHost host(daemon, SystemConfigKind::DNSProxy, provider);
        QSignalSpy changes(&daemon, &SystemConfigStore::changed);

        // Nothing stored: nothing runs; a disabled configuration stops nothing.
        host.run();
        app.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
        // Waits until the daemon's store has seen the save, then gives the host 20 ms to react
        // wrongly before checking.
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 10000);
        QTest::qWait(20);
        QVERIFY(provider.events.isEmpty());

        app.saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        QTRY_VERIFY_WITH_TIMEOUT(host.isRunning(), 10000);
        // Another kind's configuration is none of this host's business.
        app.saveNow(SystemConfigKind::ContentFilter, withEnabled(false));
        // The ContentFilter save comes just before; if the host reacted to it, the event list
        // below would differ.
        app.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
        QTRY_VERIFY_WITH_TIMEOUT(!host.isRunning(), 10000);
        app.saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        QTRY_VERIFY_WITH_TIMEOUT(host.isRunning(), 10000);
        app.removeNow(SystemConfigKind::DNSProxy);
        QTRY_VERIFY_WITH_TIMEOUT(!host.isRunning(), 10000);
        // Expected reasons: 9 after the configuration is disabled, 10 after it is removed.
        QCOMPARE(provider.events, (QStringList{"start", "started", "stop 9", "start", "started", "stop 10"}));
    }

    void startsWhenEnabledAtLaunchAndRetriesAFailedStart()
    {
        // The host follows ContentFilter here, so this test also covers a kind other than
        // DNSProxy.
        Daemon d(true, SystemConfigKind::ContentFilter);
        SystemConfigStore& store = d.store;
        RecordingProvider& provider = d.provider;
        ProviderHost& host = d.host;
        provider.startError = QStringLiteral("boom");
        QSignalSpy failed(&host, &ProviderHost::startFailed);
        LogCapture logs;
        host.run();
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 10000);
        QCOMPARE(failed.first().first().toString(), QStringLiteral("boom"));
        QVERIFY(logs.contains(QStringLiteral("Provider failed to start: boom")));
        // A failed start leaves the host stopped; it is not retried until the next configuration
        // change.
        QVERIFY(!host.isRunning());

        provider.startError.clear();
        // Saving the same enabled configuration again counts as a change and triggers a new start.
        store.saveNow(SystemConfigKind::ContentFilter, withEnabled(true));
        QTRY_VERIFY_WITH_TIMEOUT(host.isRunning(), 10000);
        QCOMPARE(provider.events, (QStringList{"start", "started", "start", "started"}));
    }

    void aStopDuringStartWaitsForIt_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("stop");
        QTest::newRow("disabled") << "disable" << QStringLiteral("stop 9");
        QTest::newRow("removed") << "remove" << QStringLiteral("stop 10");
        QTest::newRow("terminated") << "terminate" << QStringLiteral("stop 1");
    }
    void aStopDuringStartWaitsForIt()
    {
        QFETCH(QString, how);
        QFETCH(QString, stop);
        Daemon d(true);
        SystemConfigStore& store = d.store;
        RecordingProvider& provider = d.provider;
        ProviderHost& host = d.host;
        QSignalSpy terminated(&host, &ProviderHost::terminated);
        provider.holdStart = true;
        host.run();
        // Waits until start has suspended on release, so each stop below arrives during the start.
        QTRY_COMPARE_WITH_TIMEOUT(provider.events, QStringList{"start"}, 10000);

        if (how == "remove")
            store.removeNow(SystemConfigKind::DNSProxy);
        else if (how == "disable")
            store.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
        else
            host.terminate();
        // After 20 ms the provider has still seen no stop: the host waits for the pending start to
        // finish first.
        QTest::qWait(20);
        QCOMPARE(provider.events, QStringList{"start"});

        emit provider.release();
        // Once released, start completes and the stop follows with 9, 10 or 1 per row.
        QTRY_COMPARE_WITH_TIMEOUT(provider.events, (QStringList{"start", "started", stop}), 10000);
        QVERIFY(!host.isRunning());
        // Only terminate emits terminated; disabling or removing the configuration does not.
        QCOMPARE(terminated.size(), how == "terminate" ? 1 : 0);
    }

    void anUnreadableConfigurationChangesNothing()
    {
        Daemon d(true);
        SystemConfigStore& store = d.store;
        RecordingProvider& provider = d.provider;
        ProviderHost& host = d.host;
        host.run();
        QTRY_VERIFY_WITH_TIMEOUT(host.isRunning(), 10000);

        LogCapture logs;
        // Overwrites the stored file with cut-off JSON, which the store must fail to parse.
        QFile file(store.filePath(SystemConfigKind::DNSProxy));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"enabled\": ");
        file.close();
        // True once an error-level entry starting with "Cannot read " has been logged.
        auto complained = [&] {
            for (const LogEntry& entry : logs.entries())
                if (entry.level == LogLevel::Error && entry.message.startsWith(QStringLiteral("Cannot read ")))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(complained(), 10000);
        // The unreadable file is logged but leaves the running provider untouched.
        QVERIFY(host.isRunning());
        QCOMPARE(provider.events, (QStringList{"start", "started"}));
    }

    void sleepsWakesAndShutsDownWithLogind()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        // A separate named connection owns the fake logind service, so its signals reach the host
        // as coming from another peer.
        QDBusConnection fakeBus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("fake-login1"));
        FakeLogin1 login1;
        QVERIFY(fakeBus.registerObject(QStringLiteral("/org/freedesktop/login1"), &login1, QDBusConnection::ExportAllSlots));
        QVERIFY(fakeBus.registerService(QStringLiteral("org.freedesktop.login1")));
        // Broadcasts PrepareForSleep, true before sleeping and false after waking.
        auto prepareForSleep = [&](bool start) {
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForSleep"));
            signal << start;
            QVERIFY(fakeBus.send(signal));
        };

        {
            Daemon d(true);
            SystemConfigStore& store = d.store;
            RecordingProvider& provider = d.provider;
            ProviderHost& host = d.host;
            host.run();
            // A running host takes a sleep delay lock right away.
            QTRY_VERIFY_WITH_TIMEOUT(host.isRunning() && login1.lockHeld(), 10000);

            prepareForSleep(true);
            QTRY_VERIFY_WITH_TIMEOUT(host.isAsleep(), 10000);
            // The delay lock goes once the provider has slept, so the machine can sleep.
            QTRY_VERIFY_WITH_TIMEOUT(!login1.lockHeld(), 10000);

            prepareForSleep(false);
            QTRY_VERIFY_WITH_TIMEOUT(!host.isAsleep(), 10000);
            // After waking, the host takes a new lock for the next sleep.
            QTRY_VERIFY_WITH_TIMEOUT(login1.lockHeld(), 10000);
            QCOMPARE(provider.events, (QStringList{"start", "started", "sleep", "wake"}));

            // A stopped provider is not put to sleep, and still lets the machine sleep.
            store.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
            QTRY_VERIFY_WITH_TIMEOUT(!host.isRunning(), 10000);
            prepareForSleep(true);
            QTRY_VERIFY_WITH_TIMEOUT(!login1.lockHeld(), 10000);
            prepareForSleep(false);
            QTRY_VERIFY_WITH_TIMEOUT(login1.lockHeld(), 10000);
            QCOMPARE(provider.events, (QStringList{"start", "started", "sleep", "wake", "stop 9"}));
        }
        {
            // SIGTERM after logind announced a shutdown is the machine going down, not someone
            // switching protection off: the provider stops without the user's reason.
            Daemon d(true);
            d.host.run();
            QTRY_VERIFY_WITH_TIMEOUT(d.host.isRunning(), 10000);
            QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                                             QStringLiteral("PrepareForShutdown"));
            signal << true;
            QVERIFY(fakeBus.send(signal));
            // Waits until the host has processed PrepareForShutdown before sending the terminate.
            QTRY_VERIFY_WITH_TIMEOUT(d.host.isShuttingDown(), 10000);
            d.host.terminate();
            QTRY_VERIFY_WITH_TIMEOUT(!d.host.isRunning(), 10000);
            // Reason 0 here, where a plain terminate gives 1.
            QCOMPARE(d.provider.events, (QStringList{"start", "started", "stop 0"}));
        }
        // Frees the service name and connection so later tests can register their own fakes.
        fakeBus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-login1"));
    }

    // Whose configuration applies: the console user's while it is enabled, else the most recent
    // remembered user's that is; nobody's enabled means stopped. One user's switch never undoes
    // another's protection, across a reboot too.
    void followsTheConsoleUserAndRemembersEveryProtectedOne()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        // A fake seat on the private bus, through which the test logs users in and out.
        FakeSeat seat(m_bus.address());
        QVERIFY(seat.isRegistered());

        QTemporaryDir dir;
        // Each user's configuration lives in a folder named after the user.
        const auto folder = [&](const ConsoleUser& user) { return dir.filePath(user.name); };
        SystemConfigStore aliceApp(folder(alice)), bobApp(folder(bob));
        const QString remembered = dir.filePath(QStringLiteral("state/dnsproxy.user"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("state"))));
        QFile memory(remembered);
        QVERIFY(memory.open(QIODevice::WriteOnly));
        // The owner() == bob check below depends on the host reading uid 65534 from this key=value
        // file.
        memory.write("uid=65534\nname=nobody\n"); // as an earlier version wrote it
        memory.close();
        // Builds a host that picks the configuration by user instead of from one fixed store.
        const auto boot = [&](ConsoleUserWatcher& console, RecordingProvider& provider) {
            return std::make_unique<ProviderHost>(UserConfigurations{&console, remembered, folder}, SystemConfigKind::DNSProxy, provider);
        };

        // After a reboot, nobody at the console: Bob's protection comes back.
        bobApp.saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        // The seat file does not exist, so the watcher starts with nobody at the console.
        ConsoleUserWatcher console(dir.filePath(QStringLiteral("no-seat-file")));
        RecordingProvider provider;
        auto host = boot(console, provider);
        host->run();
        QTRY_VERIFY_WITH_TIMEOUT(host->isRunning(), 10000);
        QCOMPARE(host->owner(), bob);

        // Alice logs in without protection of her own: Bob's stays.
        seat.logIn(alice.uid);
        QTRY_COMPARE_WITH_TIMEOUT(console.user(), std::optional(alice), 10000);
        // 50 ms to show Alice's login alone triggers no stop or start.
        QTest::qWait(50);
        QCOMPARE(provider.events, (QStringList{"start", "started"}));

        // She turns hers on: it takes over, and she is the most recent one now.
        aliceApp.saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        // The switch to another user's configuration stops with reason 13 before the new start.
        QTRY_COMPARE_WITH_TIMEOUT(provider.events, (QStringList{"start", "started", "stop 13", "start", "started"}), 10000);
        QCOMPARE(host->owner(), alice);
        // Most recent user first: Alice, then Bob.
        QCOMPARE(ProviderHost::rememberedUsers(remembered), (QList<ConsoleUser>{alice, bob}));

        // She turns hers off: she is forgotten, and Bob's, still on, runs again.
        aliceApp.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
        // Alice's disable stops with 9, then Bob's configuration starts again.
        QTRY_COMPARE_WITH_TIMEOUT(provider.events, (QStringList{"start", "started", "stop 13", "start", "started", "stop 9", "start", "started"}),
                                  10000);
        QCOMPARE(host->owner(), bob);
        QCOMPARE(ProviderHost::rememberedUsers(remembered), QList<ConsoleUser>{bob});

        // She logs out and the machine restarts: Bob is protected before anyone logs in.
        seat.logIn(std::nullopt);
        // Destroying the host stands in for a reboot; a fresh watcher and provider follow.
        host.reset();
        ConsoleUserWatcher afterReboot(dir.filePath(QStringLiteral("no-seat-file")));
        RecordingProvider rebooted;
        host = boot(afterReboot, rebooted);
        host->run();
        QTRY_VERIFY_WITH_TIMEOUT(host->isRunning(), 10000);
        QCOMPARE(host->owner(), bob);

        // Only his own switch forgets him.
        bobApp.saveNow(SystemConfigKind::DNSProxy, withEnabled(false));
        QTRY_VERIFY_WITH_TIMEOUT(!host->isRunning(), 10000);
        // Bob's disable stops with 9, and with no one remembered the memory file is deleted.
        QCOMPARE(rebooted.events, (QStringList{"start", "started", "stop 9"}));
        QVERIFY(!QFile::exists(remembered));
    }

    // What the service manager waits for at boot: settled only once whom to protect is decided.
    // After a reboot with nobody at the console, the remembered user's start comes first; with
    // nobody remembered, settled all the same.
    void settlesOnceWhomToProtectIsDecided_data()
    {
        QTest::addColumn<bool>("remembered");
        QTest::newRow("a remembered user") << true;
        QTest::newRow("nobody protected") << false;
    }
    void settlesOnceWhomToProtectIsDecided()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        QFETCH(bool, remembered);
        FakeSeat seat(m_bus.address());
        QVERIFY(seat.isRegistered());
        QTemporaryDir dir;
        const auto folder = [&](const ConsoleUser& user) { return dir.filePath(user.name); };
        SystemConfigStore(folder(bob)).saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        const QString memory = dir.filePath(QStringLiteral("dnsproxy.user"));
        if (remembered) {
            QFile file(memory);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Here the memory file uses the uid:name form.
            file.write(QStringLiteral("%1:%2\n").arg(bob.uid).arg(bob.name).toUtf8());
        }

        ConsoleUserWatcher console(dir.filePath(QStringLiteral("no-seat-file")));
        RecordingProvider provider;
        ProviderHost host(UserConfigurations{&console, memory, folder}, SystemConfigKind::DNSProxy, provider);
        std::optional<QStringList> atSettled;
        // Records the provider's events only at the first settled emission.
        connect(&host, &ProviderHost::settled, this, [&] {
            if (!atSettled)
                atSettled = provider.events;
        });
        host.run();
        QTRY_VERIFY_WITH_TIMEOUT(atSettled, 10000);
        // With a remembered user the start has finished before settling; with none, settled comes
        // without any start.
        QCOMPARE(*atSettled, remembered ? QStringList({"start", "started"}) : QStringList());
    }

    // The table keeps the most recent first; users whose uid went to someone else, or is gone,
    // are nobody.
    void theRememberedTable()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("user"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Expected below: only the first line's user survives; the alice, ghost, daemon and
        // garbage lines add no one.
        file.write("65534:nobody\n1:alice\n4294967290:ghost\n1:daemon\ngarbage\n1:daemon\n");
        file.close();
        QCOMPARE(ProviderHost::rememberedUsers(path), QList<ConsoleUser>{bob});
        // rememberedUser gives the first entry of rememberedUsers.
        QCOMPARE(ProviderHost::rememberedUser(path), bob);
        // A missing file yields an empty list and no user.
        QCOMPARE(ProviderHost::rememberedUsers(dir.filePath(QStringLiteral("missing"))), QList<ConsoleUser>{});
        QCOMPARE(ProviderHost::rememberedUser(dir.filePath(QStringLiteral("missing"))), std::nullopt);
    }

    // SIGTERM as half of a restart of the service (systemctl restart, a package upgrade) is an
    // update, which reports nothing; a plain stop stays the user's.
    void aRestartOfTheServiceIsAnUpdate_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("stop");
        QTest::newRow("systemctl restart") << "restart" << "stop 16";
        QTest::newRow("try-restart") << "try-restart" << "stop 16";
        QTest::newRow("systemctl stop") << "stop" << "stop 1";
        QTest::newRow("no job") << "" << "stop 1";
    }
    void aRestartOfTheServiceIsAnUpdate()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        QFETCH(QString, job);
        QFETCH(QString, stop);
        QDBusConnection fakeBus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("fake-systemd"));
        FakeSystemd systemd;
        // Each row sets the unit's pending job type that the host will find when terminated.
        systemd.jobType = job;
        QVERIFY(fakeBus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &systemd, QDBusConnection::SubPath));
        QVERIFY(fakeBus.registerService(QStringLiteral("org.freedesktop.systemd1")));
        // Unregisters the fake even when a failed check returns early, so later rows can register
        // again.
        const auto cleanup = qScopeGuard([&] {
            fakeBus.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-systemd"));
        });

        Daemon d(true);
        d.host.run();
        QTRY_VERIFY_WITH_TIMEOUT(d.host.isRunning(), 10000);
        d.host.terminate();
        QTRY_VERIFY_WITH_TIMEOUT(!d.host.isRunning(), 10000);
        // Restart and try-restart jobs give reason 16; a stop job or no job gives 1.
        QCOMPARE(d.provider.events, (QStringList{"start", "started", stop}));
    }

    // A real SIGTERM to a daemon-like process: the provider stops with 1 and the process exits.
    void sigtermStopsAndQuits()
    {
        QTemporaryDir dir;
        SystemConfigStore store(dir.path());
        store.saveNow(SystemConfigKind::DNSProxy, withEnabled(true));
        QProcess daemon;
        // The helper runs a host on this folder, printing "started" once the provider has started
        // and each stop as a line.
        daemon.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("host"), dir.path()});
        QVERIFY(daemon.waitForStarted());
        // Waits for a line or for the helper to exit, so a crashed helper fails at the comparison
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine() || daemon.state() == QProcess::NotRunning, 20000);
        QCOMPARE(daemon.readLine(), QByteArray("started\n"));
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(20000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        // After SIGTERM the only output left is the stop with reason 1, and the helper exits
        // normally with code 0.
        QCOMPARE(daemon.readAll(), QByteArray("stop 1\n"));
    }
};

QTEST_GUILESS_MAIN(TestProviderHost)
#include "tst_providerhost.moc"
