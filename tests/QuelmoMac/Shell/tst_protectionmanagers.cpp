#include "FakeSystemd.h"
#include "PrivateBus.h"
#include "ShellTestSupport.h"

#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <Logger.h>
#include <NotifyCenter.h>
#include <SystemConfigStore.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quelmo;

class TestProtectionManagers : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SystemConfigStore> m_store;
    std::unique_ptr<DNSProxyManager> m_proxy;
    std::unique_ptr<ContentFilterManager> m_filter;
    std::unique_ptr<FlushToolRecorder> m_flushTool;
    int m_flushPosts = 0;

    QString directory() const { return m_dir->filePath(QStringLiteral("system")); }

    // Writes both configurations as another process would, then lets the managers read them.
    void store(bool proxyOn, bool filterOn)
    {
        SystemConfigStore other(directory());
        SystemConfiguration proxy;
        proxy.enabled = proxyOn;
        proxy.providerBundleIdentifier = QStringLiteral("com.quelmo.mac.dnsproxy");
        proxy.serverAddress = QStringLiteral("quelmo DNS Protection");
        QCOMPARE(other.saveNow(SystemConfigKind::DNSProxy, proxy), QString());
        SystemConfiguration filter;
        filter.enabled = filterOn;
        filter.filterSockets = true;
        QCOMPARE(other.saveNow(SystemConfigKind::ContentFilter, filter), QString());
    }

    void checkBoth()
    {
        QCOMPARE(QCoro::waitFor(m_proxy->checkStatus()), QString());
        QCOMPARE(QCoro::waitFor(m_filter->checkStatus()), QString());
    }

    bool stored(SystemConfigKind kind) const
    {
        const auto loaded = SystemConfigStore(directory()).loadNow(kind);
        return loaded.configuration && loaded.configuration->enabled;
    }

    QString daemonStateDirectory() const
    {
        const QString folder = m_dir->filePath(QStringLiteral("state"));
        QDir().mkpath(folder);
        return folder;
    }

    // Writes what the daemon of `kind` reports as process `pid`: "status:reason", "fallback" for
    // serving from the fallback chain; nothing for an empty text.
    void reportDaemon(SystemConfigKind kind, const QString& daemon, qint64 pid)
    {
        if (daemon.isEmpty())
            return;
        using S = ProviderState::Status;
        const QString status = daemon.section(QLatin1Char(':'), 0, 0);
        ProviderState state{status == QLatin1String("failed") ? S::Failed : status == QLatin1String("stopped") ? S::Stopped : S::Serving,
                            daemon.section(QLatin1Char(':'), 1), 0, QDateTime::currentDateTimeUtc(), status == QLatin1String("fallback")};
        state.writtenBy(pid);
        QFile file(providerStateFile(daemonStateDirectory(), kind));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(state.toJson());
    }

    // Lets queued observer calls of earlier saves run before the next step.
    static void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        NotifyCenter::instance().observe(QString::fromLatin1(DNSProxyManager::flushNotification), this,
                                         [this] { ++m_flushPosts; });
    }

    // "Protected" needs both configurations switched on, the DNS proxy daemon serving (its check
    // of the machine's DNS passed) with answers from the filtering resolver, and the content
    // filter daemon running; otherwise the reason in plain words.
    void protectionStateFollowsTheDaemons_data()
    {
        using P = DNSProxyManager::ProtectionState;
        QTest::addColumn<bool>("proxyOn");
        QTest::addColumn<bool>("filterOn");
        QTest::addColumn<QString>("proxyDaemon");  // status:reason, "fallback" for serving from the fallback chain,
                                                   // or empty for no state file
        QTest::addColumn<QString>("filterDaemon");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("reason");
        const QString noReach = QStringLiteral("This computer's DNS does not reach Quelmo: the rules that bring DNS queries to the proxy could not be placed (Could not process rule: Operation not permitted)");
        QTest::newRow("serving") << true << true << "serving:" << "serving:" << int(P::Protected) << "";
        QTest::newRow("serving, filter off") << true << false << "serving:" << "serving:" << int(P::Off) << "";
        QTest::newRow("switched on, daemon refused to start") << true << true << "failed:no client id" << "serving:" << int(P::NotRunning) << "no client id";
        // The daemon's refusal without a resolver client id, in the user's words.
        QTest::newRow("switched on before setup finished")
            << true << true << "failed:No AGH client ID configured. Complete onboarding first." << "serving:" << int(P::NotRunning)
            << "Quelmo isn't set up on this computer yet: finish setting it up in its window.";
        QTest::newRow("the machine's DNS does not reach the proxy") << true << true << QStringLiteral("failed:") + noReach << "serving:"
                                                                     << int(P::NotRunning) << noReach;
        QTest::newRow("answers from the fallback chain") << true << true << "fallback" << "serving:" << int(P::NotRunning)
                                                         << "Answers come unfiltered from the public resolver: the filtering resolver cannot be reached.";
        QTest::newRow("switched on a moment ago") << true << true << "stopped:protection is switched off" << "serving:" << int(P::Starting) << "";
        QTest::newRow("daemon never started yet") << true << true << "stopped:not started" << "serving:" << int(P::Starting) << "";
        QTest::newRow("service stopped") << true << true << "stopped:the service was stopped" << "serving:" << int(P::NotRunning)
                                         << "the service was stopped";
        QTest::newRow("no daemon at all") << true << true << "" << "serving:" << int(P::NotRunning) << "the DNS proxy service is not running";
        QTest::newRow("content filter killed") << true << true << "serving:" << "stopped:not running" << int(P::NotRunning)
                                               << "The content filter is not running: not running";
        QTest::newRow("content filter never installed") << true << true << "serving:" << "" << int(P::NotRunning)
                                                        << "The content filter is not running.";
        QTest::newRow("content filter starting") << true << true << "serving:" << "stopped:not started" << int(P::Starting) << "";
        QTest::newRow("switched off") << false << false << "serving:" << "serving:" << int(P::Off) << "";
    }
    void protectionStateFollowsTheDaemons()
    {
        QFETCH(bool, proxyOn);
        QFETCH(bool, filterOn);
        QFETCH(QString, proxyDaemon);
        QFETCH(QString, filterDaemon);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        const QString stateDir = daemonStateDirectory();
        reportDaemon(SystemConfigKind::DNSProxy, proxyDaemon, QCoreApplication::applicationPid());
        reportDaemon(SystemConfigKind::ContentFilter, filterDaemon, QCoreApplication::applicationPid());
        m_proxy->watchDaemonState(stateDir);
        m_filter->watchDaemonState(stateDir);
        store(proxyOn, filterOn);
        checkBoth();
        QCOMPARE(int(m_proxy->protectionState()), expected);
        QCOMPARE(m_proxy->isProtected(), expected == int(DNSProxyManager::ProtectionState::Protected));
        QCOMPARE(m_proxy->notRunningReason(), reason);
    }

    // A daemon that is gone is never "starting" nor "protected", whatever its file says; when
    // systemd gave up on its unit, the reason says so and how to start it again.
    void aGoneDaemonIsNotRunning_data()
    {
        using P = DNSProxyManager::ProtectionState;
        QTest::addColumn<QString>("proxyDaemon"); // status:reason, left by a process that is gone ("live:…": by this one)
        QTest::addColumn<QString>("filterDaemon");
        QTest::addColumn<QString>("failedUnit");  // the unit systemd gave up on: failed, its last failure a kill
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("reason");
        const auto givenUp = [](SystemConfigKind kind) {
            const QString unit = providerUnitName(kind);
            return *givenUpReason(unit, UnitStatus{QStringLiteral("failed"), QStringLiteral("failed"), QStringLiteral("signal")});
        };
        const QString proxyUnit = providerUnitName(SystemConfigKind::DNSProxy);
        const QString filterUnit = providerUnitName(SystemConfigKind::ContentFilter);
        QTest::newRow("proxy killed as it started") << "stopped:not started" << "live:serving:" << "" << int(P::NotRunning) << "not running";
        QTest::newRow("proxy killed while switched off") << "stopped:protection is switched off" << "live:serving:" << "" << int(P::NotRunning)
                                                         << "not running";
        QTest::newRow("proxy past its start limit, left starting") << "stopped:not started" << "live:serving:" << proxyUnit << int(P::NotRunning)
                                                                   << givenUp(SystemConfigKind::DNSProxy);
        QTest::newRow("proxy past its start limit, left serving") << "serving:" << "live:serving:" << proxyUnit << int(P::NotRunning)
                                                                  << givenUp(SystemConfigKind::DNSProxy);
        QTest::newRow("filter past its start limit") << "live:serving:" << "stopped:the service is restarting" << filterUnit << int(P::NotRunning)
                                                     << QStringLiteral("The content filter is not running: ") + givenUp(SystemConfigKind::ContentFilter);
        QTest::newRow("filter killed as it started") << "live:serving:" << "stopped:not started" << "" << int(P::NotRunning)
                                                     << "The content filter is not running: not running";
    }
    void aGoneDaemonIsNotRunning()
    {
        QFETCH(QString, proxyDaemon);
        QFETCH(QString, filterDaemon);
        QFETCH(QString, failedUnit);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        // systemd on a bus of the test's own, as the system bus.
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        FakeSystemd systemd(bus.address());
        QVERIFY(systemd.isRegistered());
        if (!failedUnit.isEmpty())
            systemd.set(failedUnit, UnitStatus{QStringLiteral("failed"), QStringLiteral("failed"), QStringLiteral("signal")});
        bus.becomeSystemBus();
        const auto restore = qScopeGuard([] { qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); });
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForFinished());
        const QString stateDir = daemonStateDirectory();
        for (const auto& [kind, daemon] : {std::pair{SystemConfigKind::DNSProxy, proxyDaemon}, std::pair{SystemConfigKind::ContentFilter, filterDaemon}}) {
            const bool live = daemon.startsWith(QLatin1String("live:"));
            reportDaemon(kind, live ? daemon.mid(5) : daemon, live ? QCoreApplication::applicationPid() : gone.processId());
        }
        m_proxy->watchDaemonState(stateDir);
        m_filter->watchDaemonState(stateDir);
        store(true, true);
        checkBoth();
        QTRY_COMPARE(m_proxy->notRunningReason(), reason);
        QCOMPARE(int(m_proxy->protectionState()), expected);
        QCOMPARE(m_proxy->protectionStatus(), QStringLiteral("notRunning"));
    }

    // The published state follows a new report of the daemon without any other change.
    void protectionStateChangesWithTheReport()
    {
        const QString stateDir = m_dir->filePath(QStringLiteral("state"));
        QDir().mkpath(stateDir);
        const auto serving = [] {
            return ProviderState{ProviderState::Status::Serving, {}, 0, QDateTime::currentDateTimeUtc()}.writtenBy(QCoreApplication::applicationPid()).toJson();
        };
        QFile filterState(providerStateFile(stateDir, SystemConfigKind::ContentFilter));
        QVERIFY(filterState.open(QIODevice::WriteOnly));
        filterState.write(serving());
        filterState.close();
        m_filter->watchDaemonState(stateDir);
        m_proxy->watchDaemonState(stateDir);
        store(true, true);
        checkBoth();
        QCOMPARE(m_proxy->protectionStatus(), QStringLiteral("notRunning"));
        QSignalSpy changed(m_proxy.get(), &DNSProxyManager::protectionStateChanged);
        QFile file(providerStateFile(stateDir, SystemConfigKind::DNSProxy));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(serving());
        file.close();
        QTRY_COMPARE(m_proxy->protectionStatus(), QStringLiteral("protected"));
        QVERIFY(changed.count() >= 1);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_store = std::make_unique<SystemConfigStore>(directory());
        m_proxy = std::make_unique<DNSProxyManager>(*m_store);
        m_filter = std::make_unique<ContentFilterManager>(*m_store, *m_proxy);
        m_flushTool = std::make_unique<FlushToolRecorder>(m_dir->filePath(QStringLiteral("flush.log")));
        m_flushPosts = 0;
    }

    void cleanup()
    {
        m_filter.reset();
        m_proxy.reset();
        m_store.reset();
        m_flushTool.reset();
        m_dir.reset();
    }

    void enableWritesTheProviderConfigurations()
    {
        QCOMPARE(QCoro::waitFor(m_proxy->enable()), QString());
        QCOMPARE(QCoro::waitFor(m_filter->enable()), QString());
        const auto proxy = m_store->loadNow(SystemConfigKind::DNSProxy).configuration;
        QVERIFY(proxy && proxy->enabled);
        QCOMPARE(proxy->providerBundleIdentifier, QStringLiteral("com.quelmo.mac.dnsproxy"));
        QCOMPARE(proxy->serverAddress, QStringLiteral("quelmo DNS Protection"));
        const auto filter = m_store->loadNow(SystemConfigKind::ContentFilter).configuration;
        QVERIFY(filter && filter->enabled && filter->filterSockets);
        QVERIFY(m_proxy->isEnabled() && m_filter->isEnabled());
        QVERIFY(!m_proxy->isLoading() && !m_filter->isLoading());
        QCOMPARE(m_flushTool->runs(), 0); // enabling flushes nothing
    }

    void toggle_data()
    {
        QTest::addColumn<bool>("proxyOn");
        QTest::addColumn<bool>("filterOn");
        QTest::addColumn<bool>("expectedOn");
        QTest::addColumn<int>("expectedFlushes");
        QTest::newRow("both on: switched off with one flush") << true << true << false << 1;
        QTest::newRow("proxy on, filter off: both on") << true << false << true << 0;
        QTest::newRow("proxy off, filter on: both on") << false << true << true << 0;
        QTest::newRow("both off: both on") << false << false << true << 0;
    }

    void toggle()
    {
        QFETCH(bool, proxyOn);
        QFETCH(bool, filterOn);
        QFETCH(bool, expectedOn);
        QFETCH(int, expectedFlushes);
        store(proxyOn, filterOn);
        checkBoth();
        settle();

        QSignalSpy loading(m_proxy.get(), &ProtectionConfigManager::isLoadingChanged);
        QCoro::waitFor(m_proxy->toggleProtection());
        settle();

        QCOMPARE(m_proxy->isEnabled(), expectedOn);
        QCOMPARE(m_filter->isEnabled(), expectedOn);
        QCOMPARE(stored(SystemConfigKind::DNSProxy), expectedOn);
        QCOMPARE(stored(SystemConfigKind::ContentFilter), expectedOn);
        QCOMPARE(loading.count(), 2); // on for the switch, off at its end
        QVERIFY(!m_proxy->isLoading());
        QCOMPARE(m_flushTool->runs(), expectedFlushes);
        if (expectedFlushes)
            QTRY_VERIFY(m_flushPosts > 0);
    }

    void failedEnableRefreshesAndLeavesTheFilterAlone()
    {
        store(false, true);
        checkBoth();
        settle();
        {
            ReadOnlyDirectory readOnly(directory());
            QVERIFY2(readOnly.isReadOnly(), "cannot make the folder read-only here");
            LogCapture log;
            QCoro::waitFor(m_proxy->toggleProtection());
            const auto lines = log.messages();
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().startsWith(QStringLiteral("[DNSProxyManager] Failed to enable: Cannot write ")),
                     qPrintable(lines.first()));
        }
        QVERIFY(!m_proxy->isLoading());
        QVERIFY(!m_proxy->isEnabled());
        QVERIFY(m_filter->isEnabled());
        QVERIFY(!stored(SystemConfigKind::DNSProxy));
        QVERIFY(stored(SystemConfigKind::ContentFilter));
    }

    void failuresReachTheCallerAndEndLoading()
    {
        store(true, true);
        checkBoth();
        QFile broken(m_store->filePath(SystemConfigKind::ContentFilter));
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("{ not json");
        broken.close();

        const QString error = QCoro::waitFor(m_filter->disable());
        QVERIFY(error.startsWith(QStringLiteral("Cannot read ")));
        QVERIFY(!m_filter->isLoading());
        QVERIFY(m_filter->isEnabled());
        QVERIFY(!QCoro::waitFor(m_filter->checkStatus()).isEmpty());
        QVERIFY(m_filter->isEnabled()); // a failed refresh changes nothing
    }

    void outsideSwitchIsMirrored_data()
    {
        QTest::addColumn<int>("switched");   // the configuration switched outside
        QTest::addColumn<bool>("before");
        QTest::addColumn<int>("expectedFlushes");
        QTest::newRow("proxy off outside: filter follows, caches flushed") << int(SystemConfigKind::DNSProxy) << true << 1;
        QTest::newRow("filter off outside: proxy follows with its flush") << int(SystemConfigKind::ContentFilter) << true << 1;
        QTest::newRow("proxy on outside: filter follows") << int(SystemConfigKind::DNSProxy) << false << 0;
        QTest::newRow("filter on outside: proxy follows") << int(SystemConfigKind::ContentFilter) << false << 0;
    }

    void outsideSwitchIsMirrored()
    {
        QFETCH(int, switched);
        QFETCH(bool, before);
        QFETCH(int, expectedFlushes);
        store(before, before);
        checkBoth();
        settle();

        SystemConfigStore outside(directory());
        const auto kind = SystemConfigKind(switched);
        SystemConfiguration configuration = *outside.loadNow(kind).configuration;
        configuration.enabled = !before;
        QCOMPARE(outside.saveNow(kind, configuration), QString());

        QTRY_COMPARE(m_proxy->isEnabled(), !before);
        QTRY_COMPARE(m_filter->isEnabled(), !before);
        QTRY_VERIFY(!m_proxy->isLoading() && !m_filter->isLoading());
        QCOMPARE(stored(SystemConfigKind::DNSProxy), !before);
        QCOMPARE(stored(SystemConfigKind::ContentFilter), !before);
        QTRY_COMPARE(m_flushTool->runs(), expectedFlushes);
        settle();
        QCOMPARE(m_flushTool->runs(), expectedFlushes);
    }

    void filterSwitchedOnOutsideLeavesAnEnabledProxyAlone()
    {
        store(true, false);
        checkBoth();
        settle();
        QSignalSpy proxySaves(m_store.get(), &SystemConfigStore::changed);
        SystemConfigStore outside(directory());
        SystemConfiguration filter = *outside.loadNow(SystemConfigKind::ContentFilter).configuration;
        filter.enabled = true;
        QCOMPARE(outside.saveNow(SystemConfigKind::ContentFilter, filter), QString());
        QTRY_VERIFY(m_filter->isEnabled());
        settle();
        for (const auto& call : proxySaves)
            QCOMPARE(call.first().value<SystemConfigKind>(), SystemConfigKind::ContentFilter);
        QVERIFY(m_proxy->isEnabled());
    }

    void repeatedCheckStatusKeepsOneObserver()
    {
        store(true, true);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(QCoro::waitFor(m_proxy->checkStatus()), QString());
        settle();
        QSignalSpy handled(m_proxy.get(), &DNSProxyManager::configurationChangeHandled);

        SystemConfigStore outside(directory());
        SystemConfiguration proxy = *outside.loadNow(SystemConfigKind::DNSProxy).configuration;
        proxy.enabled = false;
        QCOMPARE(outside.saveNow(SystemConfigKind::DNSProxy, proxy), QString());
        QTRY_COMPARE(handled.count(), 1);
        settle();
        QCOMPARE(handled.count(), 1);
    }

    void flush_data()
    {
        QTest::addColumn<bool>("proxyOn");
        QTest::newRow("proxy off") << false;
        QTest::newRow("proxy on") << true;
    }

    void flush()
    {
        QFETCH(bool, proxyOn);
        store(proxyOn, false);
        settle();
        const auto before = m_store->loadNow(SystemConfigKind::DNSProxy).configuration;
        QSignalSpy saves(m_store.get(), &SystemConfigStore::changed);

        QCoro::waitFor(m_proxy->flushDNSCache());

        QTRY_COMPARE(m_flushPosts, 1);
        QCOMPARE(m_flushTool->runs(), 1);
        QCOMPARE(saves.count(), proxyOn ? 1 : 0);
        QCOMPARE(m_store->loadNow(SystemConfigKind::DNSProxy).configuration, before);
    }

    void forceDisableTouchesNeitherLoadingNorCaches()
    {
        store(true, true);
        checkBoth();
        settle();
        QSignalSpy loading(m_proxy.get(), &ProtectionConfigManager::isLoadingChanged);
        QCOMPARE(QCoro::waitFor(m_proxy->forceDisable()), QString());
        settle();
        QVERIFY(!m_proxy->isEnabled());
        QVERIFY(!stored(SystemConfigKind::DNSProxy));
        QCOMPARE(loading.count(), 0);
        QCOMPARE(m_flushTool->runs(), 0);
        QCOMPARE(m_flushPosts, 0);
    }
};

QTEST_GUILESS_MAIN(TestProtectionManagers)
#include "tst_protectionmanagers.moc"
