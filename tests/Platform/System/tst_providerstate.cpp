#include <ProviderState.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <sys/stat.h>
#include <unistd.h>

using namespace quelmo;
using namespace std::chrono_literals;
using Status = ProviderState::Status;

namespace {

// A provider whose start answers with `startError`.
class ScriptedProvider : public Provider {
public:
    QString startError;
    QList<int> stops;
    QCoro::Task<QString> start() override { co_return QString(startError); } // a copy: QCoro moves from members
    QCoro::Task<> stop(int reason) override
    {
        stops << reason;
        co_return;
    }
};

// A process that exits at once: its id names no process afterwards.
qint64 goneProcessId()
{
    QProcess process;
    process.start(QStringLiteral("true"), {});
    process.waitForFinished();
    return process.processId() > 0 ? process.processId() : 999999;
}

} // namespace

class TestProviderState : public QObject {
    Q_OBJECT
private slots:
    // Each step of the provider is reported, with this process as the daemon.
    void reportsWhatTheProviderDoes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state/dnsproxy.state"));
        ScriptedProvider provider;
        ReportingProvider reporting(provider, path);
        auto state = ProviderState::read(path);
        QVERIFY(state);
        QCOMPARE(state->status, Status::Stopped);
        QCOMPARE(state->reason, QStringLiteral("not started"));
        QCOMPARE(state->pid, QCoreApplication::applicationPid());
        QVERIFY(QFileInfo(path).permissions() & QFile::ReadOther);

        QCOMPARE(QCoro::waitFor(reporting.start()), QString());
        QCOMPARE(ProviderState::read(path)->status, Status::Serving);
        QCoro::waitFor(reporting.stop(int(StopReason::ConfigurationDisabled)));
        QCOMPARE(provider.stops, QList<int>{9});
        state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Stopped);
        QCOMPARE(state->reason, QStringLiteral("protection is switched off"));

        provider.startError = QStringLiteral("no resolver client id is stored");
        QCOMPARE(QCoro::waitFor(reporting.start()), provider.startError);
        state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Failed);
        QCOMPARE(state->reason, provider.startError);
    }

    // A started provider may say later that it does not serve after all, or serves from a
    // fallback; a stopped one's report stands.
    void laterWordsOfAStartedProvider()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        ScriptedProvider provider;
        ReportingProvider reporting(provider, path);
        reporting.setProblem(QStringLiteral("said before the start"));
        QCOMPARE(ProviderState::read(path)->status, Status::Stopped);
        QCOMPARE(QCoro::waitFor(reporting.start()), QString());
        QCOMPARE(ProviderState::read(path)->status, Status::Serving);

        reporting.setFallback(true, QStringLiteral("the filtering resolver refuses connections"));
        QVERIFY(ProviderState::read(path)->fallback);
        QCOMPARE(ProviderState::read(path)->reason, QStringLiteral("the filtering resolver refuses connections"));
        reporting.setProblem(QStringLiteral("the check failed"));
        auto state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Failed);
        QCOMPARE(state->reason, QStringLiteral("the check failed"));
        QVERIFY(!state->fallback);
        reporting.setProblem({});
        state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Serving);
        QVERIFY(state->fallback);
        QCOMPARE(state->reason, QStringLiteral("the filtering resolver refuses connections"));

        QCoro::waitFor(reporting.stop(int(StopReason::ConfigurationDisabled)));
        reporting.setProblem(QStringLiteral("after the stop"));
        reporting.setFallback(false);
        state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Stopped);
        QVERIFY(!state->fallback);
        // A new start begins with no problem and no fallback.
        QCOMPARE(QCoro::waitFor(reporting.start()), QString());
        state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Serving);
        QVERIFY(!state->fallback);
    }

    // A state left by a daemon that is gone says so, whatever it claimed.
    void aGoneDaemonIsNotRunning()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ProviderState{Status::Serving, {}, goneProcessId(), QDateTime::currentDateTimeUtc()}.toJson());
        file.close();
        const auto state = ProviderState::read(path);
        QCOMPARE(state->status, Status::Stopped);
        QCOMPARE(state->reason, QStringLiteral("not running"));

        QVERIFY(!ProviderState::read(dir.filePath(QStringLiteral("absent"))));
        QVERIFY(!ProviderState::fromJson("{\"status\":\"dancing\"}"));
        QVERIFY(!ProviderState::fromJson("not json"));
    }

    // Whatever a daemon that is gone left in its file reads as not running: it did not live to
    // correct a start, a serving or a stop it went on running after. Only what it says as it
    // exits stands.
    void whatAGoneDaemonLeftReads_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<QString>("reads");
        const QString notRunning = QStringLiteral("not running");
        QTest::newRow("serving") << int(Status::Serving) << QString() << false << notRunning;
        QTest::newRow("serving from the fallback") << int(Status::Serving) << QString() << true << notRunning;
        QTest::newRow("failed to serve") << int(Status::Failed) << QStringLiteral("the check failed") << false << notRunning;
        QTest::newRow("killed while it started") << int(Status::Stopped) << QStringLiteral("not started") << false << notRunning;
        QTest::newRow("killed while switched off") << int(Status::Stopped) << QStringLiteral("protection is switched off") << false << notRunning;
        QTest::newRow("killed after the configuration went") << int(Status::Stopped) << QStringLiteral("the configuration was removed") << false << notRunning;
        QTest::newRow("stopped by the service manager") << int(Status::Stopped) << QStringLiteral("the service was stopped") << false
                                                        << QStringLiteral("the service was stopped");
        QTest::newRow("stopped for a restart") << int(Status::Stopped) << QStringLiteral("the service is restarting") << false
                                               << QStringLiteral("the service is restarting");
        QTest::newRow("stopped at shutdown") << int(Status::Stopped) << QStringLiteral("the system is shutting down") << false
                                             << QStringLiteral("the system is shutting down");
    }
    void whatAGoneDaemonLeftReads()
    {
        QFETCH(int, status);
        QFETCH(QString, reason);
        QFETCH(bool, fallback);
        QFETCH(QString, reads);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ProviderState{Status(status), reason, goneProcessId(), QDateTime::currentDateTimeUtc(), fallback}.toJson());
        file.close();
        const auto state = ProviderState::read(path);
        QVERIFY(state);
        QCOMPARE(state->status, Status::Stopped);
        QCOMPARE(state->reason, reads);
        QVERIFY(!state->fallback);
    }

    // A unit the service manager gave up on (failed: nothing restarts it) says so, and how to
    // start it again; one it is still starting, or that was stopped, says nothing more.
    void aUnitGivenUpOn_data()
    {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("sub");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        const QString startAgain = QStringLiteral(
            "start it again with \"sudo systemctl reset-failed quelmo-dnsproxy.service && sudo systemctl start quelmo-dnsproxy.service\"");
        // Restarts past the limit: the unit keeps its last failure's result.
        QTest::newRow("killed again and again") << "failed" << "failed" << "signal"
                                                << QStringLiteral("its service failed (signal) and systemd no longer restarts it; ") + startAgain;
        QTest::newRow("started by hand past the limit") << "failed" << "failed" << "start-limit-hit"
                                                        << QStringLiteral("its service failed (start-limit-hit) and systemd no longer restarts it; ") + startAgain;
        QTest::newRow("failed, no result") << "failed" << "failed" << ""
                                           << QStringLiteral("its service failed (failed) and systemd no longer restarts it; ") + startAgain;
        QTest::newRow("waiting to restart") << "activating" << "auto-restart" << "signal" << "";
        QTest::newRow("stopped") << "inactive" << "dead" << "success" << "";
        QTest::newRow("running") << "active" << "running" << "success" << "";
    }
    void aUnitGivenUpOn()
    {
        QFETCH(QString, active);
        QFETCH(QString, sub);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        const auto said = ProviderState::givenUpReason(providerUnitName(SystemConfigKind::DNSProxy), UnitStatus{active, sub, result});
        QCOMPARE(said.value_or(QString()), reason);
        QCOMPARE(said.has_value(), !reason.isEmpty());
    }

    // The application's watcher asks the service manager about a daemon that is gone, and shows
    // what it says once it answers, steadily; a daemon that runs is never overruled.
    void theWatcherTellsAUnitGivenUpOn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("contentfilter.state"));
        const QString unit = providerUnitName(SystemConfigKind::ContentFilter);
        ScriptedUnitStatus systemd(20ms);
        systemd.set(unit, UnitStatus{QStringLiteral("failed"), QStringLiteral("failed"), QStringLiteral("start-limit-hit")});
        UnitStatusSource::setShared(&systemd);
        const auto restore = qScopeGuard([] { UnitStatusSource::setShared(nullptr); });
        const auto write = [&](const ProviderState& state) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(state.toJson());
        };
        write({Status::Stopped, QStringLiteral("not started"), goneProcessId(), QDateTime::currentDateTimeUtc()});

        ProviderStateWatcher watcher(path, 10ms, nullptr, unit);
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        const QString givenUp = *ProviderState::givenUpReason(unit, UnitStatus{QStringLiteral("failed"), {}, QStringLiteral("start-limit-hit")});
        QTRY_COMPARE(watcher.state()->reason, givenUp);
        QCOMPARE(watcher.state()->status, Status::Stopped);
        // Each look asks again and finds the same: nothing changes in between.
        QSignalSpy changed(&watcher, &ProviderStateWatcher::stateChanged);
        const int asked = systemd.asked();
        QTRY_VERIFY(systemd.asked() >= asked + 5);
        QCOMPARE(changed.count(), 0);

        // Started again by hand: the new daemon's word, the service manager not asked.
        write({Status::Serving, {}, QCoreApplication::applicationPid(), QDateTime::currentDateTimeUtc()});
        QTRY_COMPARE(watcher.state()->status, Status::Serving);
        const int askedWhileRunning = systemd.asked();
        watcher.refresh();
        QCOMPARE(systemd.asked(), askedWhileRunning);
        QCOMPARE(watcher.state()->status, Status::Serving);
    }

    // The watcher sees each new state at once, and a daemon that died at the next look.
    void theWatcherFollows()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        ProviderStateWatcher watcher(path, 50ms);
        QVERIFY(!watcher.state());
        QSignalSpy changed(&watcher, &ProviderStateWatcher::stateChanged);

        ScriptedProvider provider;
        ReportingProvider reporting(provider, path);
        QTRY_VERIFY(watcher.state().has_value());
        QCoro::waitFor(reporting.start());
        QTRY_COMPARE(watcher.state()->status, Status::Serving);

        // A daemon that dies without a word.
        QProcess daemon;
        daemon.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(daemon.waitForStarted());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ProviderState{Status::Serving, {}, daemon.processId(), QDateTime::currentDateTimeUtc()}.toJson());
        file.close();
        QTRY_COMPARE(watcher.state()->pid, daemon.processId());
        QCOMPARE(watcher.state()->status, Status::Serving);
        daemon.kill();
        daemon.waitForFinished();
        QTRY_COMPARE(watcher.state()->status, Status::Stopped);
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        QVERIFY(changed.count() >= 3);
    }

    // Run as root, the daemon writes only into a folder nobody else may write to.
    void rootWritesOnlyWhereNobodyElseCan()
    {
        if (::geteuid() != 0)
            QSKIP("only root's writes are guarded");
        QTemporaryDir dir;
        const QString userFolder = dir.filePath(QStringLiteral("user"));
        const QString openFolder = dir.filePath(QStringLiteral("open"));
        QVERIFY(QDir().mkpath(userFolder) && QDir().mkpath(openFolder));
        QCOMPARE(::chown(QFile::encodeName(userFolder).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(openFolder).constData(), 0777), 0);
        for (const QString& folder : {userFolder, openFolder}) {
            ScriptedProvider provider;
            ReportingProvider reporting(provider, folder + QStringLiteral("/dnsproxy.state"));
            QCOMPARE(QCoro::waitFor(reporting.start()), QString()); // the provider runs on regardless
            QVERIFY2(!QFile::exists(folder + QStringLiteral("/dnsproxy.state")), qPrintable(folder));
        }
        // A missing folder is made root's, readable by all.
        const QString made = dir.filePath(QStringLiteral("run/quelmo"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("run"))));
        ScriptedProvider provider;
        ReportingProvider reporting(provider, made + QStringLiteral("/dnsproxy.state"));
        QVERIFY(QFile::exists(made + QStringLiteral("/dnsproxy.state")));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0755u);
    }
};

QTEST_GUILESS_MAIN(TestProviderState)
#include "tst_providerstate.moc"
