#include "FakeSystemd.h"
#include "PrivateBus.h"

#include <ProviderStateReport.h>
#include <ProviderStateSource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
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
    // The state file, read as the application reads it when each stop begins.
    QString statePath;
    QList<std::optional<ProviderState>> shownAtStop;
    QCoro::Task<QString> start() override { co_return QString(startError); } // a copy: QCoro moves from members
    QCoro::Task<> stop(int reason) override
    {
        stops << reason;
        if (!statePath.isEmpty())
            shownAtStop << readProviderStateFile(statePath);
        co_return;
    }
};

const QString proxyUnit = QStringLiteral("quelmo-dnsproxy.service");

UnitStatus unitStatus(const char* active, const char* sub, const char* result, qint64 mainPid = 0, quint32 restarts = 0)
{
    return UnitStatus{QString::fromLatin1(active), QString::fromLatin1(sub), QString::fromLatin1(result), mainPid, restarts};
}

void writeState(const QString& path, const ProviderState& state)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(state.toJson());
}

// A state as this process, still running, writes it.
ProviderState writtenHere(ProviderState::Status status, const QString& reason = {})
{
    ProviderState state{status, reason, 0, QDateTime::currentDateTimeUtc()};
    return state.writtenBy(QCoreApplication::applicationPid());
}

// A process that exits at once: its id names no process afterwards.
qint64 goneProcessId()
{
    QProcess process;
    process.start(QStringLiteral("true"), {});
    process.waitForFinished();
    return process.processId() > 0 ? process.processId() : 999999;
}

// A state left by a process that is gone.
ProviderState leftByAGoneProcess(ProviderState::Status status, const QString& reason = {}, bool fallback = false)
{
    ProviderState state{status, reason, 0, QDateTime::currentDateTimeUtc(), fallback};
    return state.writtenBy(goneProcessId());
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

    // Whatever the reason, the stop is said before the provider begins to take its protection
    // away: the process still runs, so what its file says meanwhile is believed.
    void aStopIsSaidFirst_data()
    {
        QTest::addColumn<int>("reason");
        for (const StopReason reason : {StopReason::None, StopReason::UserInitiated, StopReason::ConfigurationDisabled,
                                        StopReason::ConfigurationRemoved, StopReason::UserSwitch, StopReason::AppUpdate})
            QTest::newRow(qPrintable(ProviderState::stopReasonText(int(reason)))) << int(reason);
    }
    void aStopIsSaidFirst()
    {
        QFETCH(int, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        ScriptedProvider provider;
        provider.statePath = path;
        ReportingProvider reporting(provider, path);
        QCOMPARE(QCoro::waitFor(reporting.start()), QString());
        QCOMPARE(readProviderStateFile(path)->status, Status::Serving);
        QCoro::waitFor(reporting.stop(reason));
        QCOMPARE(provider.shownAtStop.size(), 1);
        const std::optional<ProviderState> shown = provider.shownAtStop.first();
        QVERIFY(shown);
        QCOMPARE(ProviderState::statusName(shown->status) + QLatin1Char(':') + shown->reason,
                 QStringLiteral("stopped:") + ProviderState::stopReasonText(reason));
        QCOMPARE(*ProviderState::read(path), *shown);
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

    // The file tells its writer from a later process given the same id, as the kernel sees it now.
    void reportsWhoWroteIt()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        ScriptedProvider provider;
        ReportingProvider reporting(provider, path);
        const auto state = ProviderState::read(path);
        QVERIFY(state);
        const auto self = ProcessIdentity::of(QCoreApplication::applicationPid());
        QVERIFY(self);
        QVERIFY(self->startTime > 0);
        QCOMPARE(state->writer, *self);
        QCOMPARE(checkWriter(*state), WriterCheck::Running);
        QVERIFY(!ProcessIdentity::of(goneProcessId()));
        // A name with spaces and parentheses does not shift the fields.
        QProcess odd;
        odd.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec -a 'a) (b c' sleep 30")});
        QVERIFY(odd.waitForStarted());
        const auto cleanup = qScopeGuard([&] { odd.kill(); odd.waitForFinished(); });
        QTRY_VERIFY(QFile(QStringLiteral("/proc/%1/cmdline").arg(odd.processId())).open(QIODevice::ReadOnly));
        const auto other = ProcessIdentity::of(odd.processId());
        QVERIFY(other);
        QVERIFY(other->startTime >= self->startTime);
        QCOMPARE(other->cgroup, self->cgroup);
    }

    // A state is believed only from the process that wrote it: the id another process has now
    // (another start time, another control group), or no proof at all, reads as not running.
    void aReusedProcessIdIsNotTheDaemon_data()
    {
        QTest::addColumn<int>("change"); // 0: none, 1: start time, 2: control group, 3: nothing written of it
        QTest::addColumn<bool>("believed");
        QTest::newRow("the writer itself") << 0 << true;
        QTest::newRow("same id, another start time") << 1 << false;
        QTest::newRow("same id, another control group") << 2 << false;
        QTest::newRow("an id without its process's start") << 3 << false;
    }
    void aReusedProcessIdIsNotTheDaemon()
    {
        QFETCH(int, change);
        QFETCH(bool, believed);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        ProviderState written = writtenHere(Status::Serving);
        if (change == 1)
            written.writer.startTime -= 1;
        else if (change == 2)
            written.writer.cgroup += QStringLiteral("/other.scope");
        else if (change == 3)
            written.writer = {};
        writeState(path, written);
        QCOMPARE(checkWriter(*ProviderState::read(path)), believed ? WriterCheck::Running : WriterCheck::Gone);
        const auto state = readProviderStateFile(path);
        QVERIFY(state);
        QCOMPARE(state->status, believed ? Status::Serving : Status::Stopped);
        QCOMPARE(state->reason, believed ? QString() : QStringLiteral("not running"));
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
        writeState(path, leftByAGoneProcess(Status(status), reason, fallback));
        const auto state = readProviderStateFile(path);
        QVERIFY(state);
        QCOMPARE(state->status, Status::Stopped);
        QCOMPARE(state->reason, reads);
        QVERIFY(!state->fallback);

        QVERIFY(!readProviderStateFile(dir.filePath(QStringLiteral("absent"))));
        QVERIFY(!ProviderState::fromJson("{\"status\":\"dancing\"}"));
        QVERIFY(!ProviderState::fromJson("not json"));
    }

    // What the application shows from the file, its writer and systemd's word on the unit.
    void whatIsShown_data()
    {
        QTest::addColumn<QString>("file");    // "": none; else status:reason
        QTest::addColumn<int>("writer");      // WriterCheck
        QTest::addColumn<bool>("mainIsWriter"); // the unit's main process is the file's
        QTest::addColumn<QString>("unit");    // "": no word; else active/sub/result/restarts seen of late
        QTest::addColumn<QString>("shown");   // "": nothing; else status:reason
        const QString startAgain = QStringLiteral(
            "start it again with \"sudo systemctl reset-failed quelmo-dnsproxy.service && sudo systemctl start quelmo-dnsproxy.service\"");
        const QString givenUp = QStringLiteral("stopped:its service failed (exit-code) and systemd no longer restarts it; ") + startAgain;
        const QString keepsFailing = QStringLiteral(
            "stopped:its service keeps failing and systemd keeps restarting it; see why with \"sudo journalctl -u quelmo-dnsproxy.service\"");
        const int running = int(WriterCheck::Running), gone = int(WriterCheck::Gone), hidden = int(WriterCheck::Hidden);
        QTest::newRow("failed before it wrote") << "" << gone << false << "failed/failed/exit-code/4" << givenUp;
        QTest::newRow("failed, its file left serving") << "serving:" << gone << false << "failed/failed/exit-code/4" << givenUp;
        QTest::newRow("never written, no unit") << "" << gone << false << "" << "";
        QTest::newRow("never written, unit stopped") << "" << gone << false << "inactive/dead/success/0" << "";
        QTest::newRow("exits again and again before it writes") << "" << gone << false << "activating/auto-restart/exit-code/3" << keepsFailing;
        QTest::newRow("between two attempts, its stop command runs") << "stopped:the service is restarting" << gone << false
                                                                     << "deactivating/stop-post/exit-code/3" << keepsFailing;
        QTest::newRow("stopped by hand after failures") << "stopped:the service was stopped" << gone << false << "inactive/dead/success/4"
                                                        << "stopped:the service was stopped";
        QTest::newRow("dies again and again as it starts") << "stopped:not started" << gone << false << "activating/auto-restart/signal/5"
                                                           << keepsFailing;
        QTest::newRow("one more attempt of a failing unit") << "stopped:not started" << running << true << "active/running/success/5"
                                                            << keepsFailing;
        QTest::newRow("serving after failures") << "serving:" << running << true << "active/running/success/5" << "serving:";
        QTest::newRow("a problem after failures") << "failed:the check failed" << running << true << "active/running/success/5"
                                                  << "failed:the check failed";
        QTest::newRow("restarted once") << "serving:" << gone << false << "activating/auto-restart/signal/1" << "stopped:not running";
        QTest::newRow("starting, first attempt") << "stopped:not started" << running << true << "activating/start/success/0"
                                                 << "stopped:not started";
        // systemd's main process of the unit is another: the file's writer is not the unit's.
        QTest::newRow("the unit's process is another") << "serving:" << running << false << "active/running/success/0" << "stopped:not running";
        // /proc hides other users' processes: systemd vouches for its main process.
        QTest::newRow("hidden, systemd's main process") << "serving:" << hidden << true << "active/running/success/0" << "serving:";
        QTest::newRow("hidden, no word from systemd") << "serving:" << hidden << false << "" << "stopped:not running";
        QTest::newRow("hidden, another main process") << "serving:" << hidden << false << "active/running/success/0" << "stopped:not running";
    }
    void whatIsShown()
    {
        QFETCH(QString, file);
        QFETCH(int, writer);
        QFETCH(bool, mainIsWriter);
        QFETCH(QString, unit);
        QFETCH(QString, shown);
        const qint64 pid = 4242;
        std::optional<ProviderState> written;
        if (!file.isEmpty()) {
            const QString word = file.section(QLatin1Char(':'), 0, 0);
            written = ProviderState{word == QLatin1String("serving") ? Status::Serving : word == QLatin1String("failed") ? Status::Failed : Status::Stopped,
                                    file.section(QLatin1Char(':'), 1), pid, QDateTime::currentDateTimeUtc()};
        }
        std::optional<UnitStatus> status;
        if (!unit.isEmpty()) {
            const QStringList parts = unit.split(QLatin1Char('/'));
            status = UnitStatus{parts[0], parts[1], parts[2], mainIsWriter ? pid : (parts[0] == QLatin1String("active") ? pid + 1 : 0),
                                parts[3].toUInt()};
        }
        const auto state = shownProviderState(written, WriterCheck(writer), status, proxyUnit, status ? status->restarts : 0);
        QCOMPARE(state ? ProviderState::statusName(state->status) + QLatin1Char(':') + state->reason : QString(), shown);
    }

    // A unit keeps failing while its restarts come close together: what counts is when the reader
    // saw them come, not systemd's count since the last start by hand. Each look is "second:count".
    void restartsOfLate_data()
    {
        QTest::addColumn<QString>("looks");
        QTest::addColumn<int>("at");       // seconds
        QTest::addColumn<int>("recent");
        QTest::newRow("first look at a long count") << "0:7" << 0 << 0;
        QTest::newRow("three in quick succession") << "0:0 5:1 10:2 15:3" << 15 << 3;
        QTest::newRow("two between two looks") << "0:0 5:2" << 5 << 2;
        QTest::newRow("many between two looks") << "0:0 5:40" << 5 << 3;
        QTest::newRow("three, a quiet minute, one crash") << "0:0 2:1 4:2 6:3 70:4" << 70 << 1;
        QTest::newRow("three, then nothing for a minute") << "0:0 2:1 4:2 6:3" << 66 << 0;
        QTest::newRow("the oldest just a minute before") << "0:0 1:1 30:2 61:3" << 61 << 2;
        // Each ended by a start time-out: still failing.
        QTest::newRow("one every 25 s") << "0:0 25:1 50:2 75:3" << 75 << 3;
        QTest::newRow("one every 35 s") << "0:0 35:1 70:2 105:3" << 105 << 2;
        // Started by hand between two looks: the count starts again.
        QTest::newRow("started by hand, then one") << "0:0 5:3 10:1" << 10 << 1;
        QTest::newRow("started by hand, none since") << "0:0 5:3 10:0" << 10 << 0;
    }
    void restartsOfLate()
    {
        QFETCH(QString, looks);
        QFETCH(int, at);
        QFETCH(int, recent);
        const RestartHistory::Clock::time_point zero{};
        RestartHistory history;
        for (const QString& look : looks.split(QLatin1Char(' ')))
            history.saw(look.section(QLatin1Char(':'), 1).toUInt(), zero + std::chrono::seconds(look.section(QLatin1Char(':'), 0, 0).toInt()));
        QCOMPARE(history.recent(zero + std::chrono::seconds(at)), quint32(recent));
    }

    // The watcher counts the restarts it sees systemd count: a count from before it looked is no
    // restart of late, three more are.
    void theWatcherCountsRestartsAsTheyCome()
    {
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        FakeSystemd systemd(bus.address());
        QVERIFY(systemd.isRegistered());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        writeState(path, leftByAGoneProcess(Status::Serving));
        systemd.set(proxyUnit, unitStatus("activating", "auto-restart", "signal", 0, 9));
        ProviderStateWatcher watcher(path, 10ms, nullptr, proxyUnit, bus.address());
        const int asked = systemd.answered();
        QTRY_VERIFY(systemd.answered() >= asked + 3);
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        for (const quint32 restarts : {10u, 11u, 12u}) {
            systemd.set(proxyUnit, unitStatus("activating", "auto-restart", "signal", 0, restarts));
            const int answered = systemd.answered();
            QTRY_VERIFY(systemd.answered() >= answered + 2);
        }
        QTRY_COMPARE(watcher.state()->reason, *keepsFailingReason(proxyUnit, unitStatus("activating", "auto-restart", "signal"), 3));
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
        const auto said = givenUpReason(proxyUnit, UnitStatus{active, sub, result});
        QCOMPARE(said.value_or(QString()), reason);
        QCOMPARE(said.has_value(), !reason.isEmpty());
    }

    // The application's watcher asks systemd on the bus, and shows what it says once it answers,
    // steadily; a daemon that runs is never overruled.
    void theWatcherTellsAUnitGivenUpOn()
    {
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        FakeSystemd systemd(bus.address());
        QVERIFY(systemd.isRegistered());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("contentfilter.state"));
        const QString unit = providerUnitName(SystemConfigKind::ContentFilter);
        const UnitStatus failed = unitStatus("failed", "failed", "start-limit-hit");
        systemd.set(unit, failed);
        writeState(path, leftByAGoneProcess(Status::Stopped, QStringLiteral("not started")));

        ProviderStateWatcher watcher(path, 10ms, nullptr, unit, bus.address());
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        QTRY_COMPARE(watcher.state()->reason, *givenUpReason(unit, failed));
        QCOMPARE(watcher.state()->status, Status::Stopped);
        // Each look asks again and finds the same: nothing changes in between.
        QSignalSpy changed(&watcher, &ProviderStateWatcher::stateChanged);
        const int asked = systemd.answered();
        QTRY_VERIFY(systemd.answered() >= asked + 5);
        QCOMPARE(changed.count(), 0);

        // Started again by hand: the new daemon's word, whatever systemd said before.
        systemd.set(unit, unitStatus("active", "running", "success", QCoreApplication::applicationPid()));
        writeState(path, writtenHere(Status::Serving));
        QTRY_COMPARE(watcher.state()->status, Status::Serving);
        const int answered = systemd.answered();
        QTRY_VERIFY(systemd.answered() >= answered + 3);
        QCOMPARE(watcher.state()->status, Status::Serving);
    }

    // Reads end out of order (systemd answers late): what an older read found never replaces
    // what a newer one published.
    void theWatcherNeverGoesBackToAnOlderRead()
    {
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        FakeSystemd systemd(bus.address());
        QVERIFY(systemd.isRegistered());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        writeState(path, leftByAGoneProcess(Status::Serving));
        systemd.set(proxyUnit, unitStatus("failed", "failed", "signal"));
        systemd.hold();
        // Rechecked only when asked to.
        ProviderStateWatcher watcher(path, 1h, nullptr, proxyUnit, bus.address());
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        QTRY_COMPARE(systemd.asked(), 1);

        // Started again by hand while systemd's answer to the first look is still on its way.
        systemd.set(proxyUnit, unitStatus("active", "running", "success", QCoreApplication::applicationPid()));
        writeState(path, writtenHere(Status::Serving));
        watcher.refresh();
        QTRY_COMPARE(watcher.state()->status, Status::Serving);
        QSignalSpy changed(&watcher, &ProviderStateWatcher::stateChanged);
        systemd.release();
        QTRY_COMPARE(systemd.answered(), 1);
        // What the first look finds (the unit failed) arrives now: time for it to reach the watcher.
        QTest::qWait(300);
        QCOMPARE(watcher.state()->status, Status::Serving);
        QCOMPARE(changed.count(), 0);
        // The next look's answer is the new one.
        watcher.refresh();
        QTRY_COMPARE(systemd.answered(), 2);
        QCOMPARE(watcher.state()->status, Status::Serving);
    }

    // A system bus that takes the connection and never answers holds up neither the window's
    // thread nor what the file says.
    void aWedgedBusFreezesNothing()
    {
        QTemporaryDir dir;
        const QString socket = dir.filePath(QStringLiteral("wedged-bus"));
        QLocalServer wedged;
        QVERIFY(wedged.listen(socket));
        QList<QLocalSocket*> taken; // kept open, never read
        connect(&wedged, &QLocalServer::newConnection, &wedged, [&] {
            while (QLocalSocket* s = wedged.nextPendingConnection())
                taken << s;
        });
        const QByteArray before = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(socket));
        const auto restore = qScopeGuard([&] {
            if (before.isNull())
                qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            else
                qputenv("DBUS_SYSTEM_BUS_ADDRESS", before);
        });
        const QString path = dir.filePath(QStringLiteral("dnsproxy.state"));
        writeState(path, leftByAGoneProcess(Status::Serving));

        QElapsedTimer took;
        took.start();
        ProviderStateWatcher watcher(path, 20ms, nullptr, proxyUnit);
        QCoreApplication::processEvents();
        const qint64 started = took.elapsed();
        QTRY_VERIFY(!taken.isEmpty());
        // The loop goes on turning: each look asks a bus that never answers.
        qint64 slowest = 0;
        QElapsedTimer turn;
        turn.start();
        QElapsedTimer span;
        span.start();
        while (span.elapsed() < 1000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            slowest = std::max(slowest, turn.restart());
            QTest::qSleep(5);
        }
        // Seconds would be a freeze (a bus call waits 25 s); a busy machine alone costs far less.
        QVERIFY2(started < 2000, qPrintable(QStringLiteral("the watcher took %1 ms to start").arg(started)));
        QVERIFY2(slowest < 2000, qPrintable(QStringLiteral("the loop stood still for %1 ms").arg(slowest)));
        QCOMPARE(watcher.state()->reason, QStringLiteral("not running"));
        // A new word of the daemon is shown at once.
        writeState(path, writtenHere(Status::Serving));
        watcher.refresh();
        QCOMPARE(watcher.state()->status, Status::Serving);
        qDeleteAll(taken);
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
        ProviderState serving{Status::Serving, {}, 0, QDateTime::currentDateTimeUtc()};
        writeState(path, serving.writtenBy(daemon.processId()));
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
