#include "WatchdogListener.h"

#include <ServiceWatchdog.h>

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace quelmo;
using namespace std::chrono_literals;

class TestServiceWatchdog : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    void setWatchdog(const QString& socket, const QByteArray& usec, const QByteArray& pid)
    {
        qputenv("NOTIFY_SOCKET", QFile::encodeName(socket));
        qputenv("WATCHDOG_USEC", usec);
        qputenv("WATCHDOG_PID", pid);
    }

private slots:
    // No ping before the service is ready: a first ping would arm the manager's watchdog during
    // the start, which a starved machine makes slow. From the ready on, the pings come from the
    // event loop: while it is blocked they stop, so the service manager sees the hang; they come
    // back when it runs again.
    void pingsFromTheReadyWhileTheLoopRuns()
    {
        WatchdogListener manager(m_dir.filePath(QStringLiteral("notify")));
        QVERIFY(manager.isListening());
        setWatchdog(manager.path(), "300000", QByteArray::number(::getpid()));
        ServiceWatchdog watchdog;
        QVERIFY(watchdog.isActive());
        QCOMPARE(watchdog.pingInterval(), 100ms);
        // Taken out of the environment: the tools the daemon runs must not ping for it.
        QVERIFY(qEnvironmentVariableIsEmpty("NOTIFY_SOCKET") && qEnvironmentVariableIsEmpty("WATCHDOG_USEC"));

        QTest::qWait(350);
        QCOMPARE(manager.pingsBetween({}), 0);
        QVERIFY(!watchdog.isPinging());
        watchdog.ready();
        QVERIFY(watchdog.isPinging());

        const auto start = WatchdogListener::Clock::now();
        QTest::qWait(450);
        QVERIFY(manager.pingsBetween(start) >= 3);

        const auto blocked = WatchdogListener::Clock::now();
        QThread::msleep(800); // the loop hangs, as on a stuck home folder
        const auto unblocked = WatchdogListener::Clock::now();
        QTest::qWait(450);
        // A ping may have been on its way as the block began; none comes after that.
        QCOMPARE(manager.pingsBetween(blocked + 50ms, unblocked), 0);
        QVERIFY(manager.pingsBetween(unblocked) >= 3);
    }

    // Ready at the first word, once; with no word within the bound, ready all the same and the
    // status says why until the word comes.
    void readyOnceAndWithinItsBound_data()
    {
        QTest::addColumn<bool>("inTime");
        QTest::newRow("in time") << true;
        QTest::newRow("late") << false;
    }
    void readyOnceAndWithinItsBound()
    {
        QFETCH(bool, inTime);
        WatchdogListener manager(m_dir.filePath(QStringLiteral("ready")));
        QVERIFY(manager.isListening());
        setWatchdog(manager.path(), {}, {});
        ServiceWatchdog watchdog;
        const QString why = QStringLiteral("nothing placed yet");
        watchdog.readyWithin(inTime ? 60s : 100ms, why);
        if (inTime)
            watchdog.ready();
        QTRY_VERIFY_WITH_TIMEOUT(manager.heard("READY=1"), 10000);
        QCOMPARE(manager.heard("STATUS=nothing placed yet"), !inTime);
        watchdog.ready();
        QTRY_COMPARE_WITH_TIMEOUT(manager.heard("STATUS="), !inTime, 10000);
        QTest::qWait(100);
        const std::vector<std::string> expected =
            inTime ? std::vector<std::string>{"READY=1"} : std::vector<std::string>{"STATUS=nothing placed yet", "READY=1", "STATUS="};
        QVERIFY(manager.states() == expected);
    }

    void inactiveWithoutAWatchdogForThisProcess_data()
    {
        QTest::addColumn<QByteArray>("usec");
        QTest::addColumn<QByteArray>("pid");
        QTest::newRow("another process's") << QByteArray("200000") << QByteArray::number(::getpid() + 1);
        QTest::newRow("no interval") << QByteArray() << QByteArray();
        QTest::newRow("zero") << QByteArray("0") << QByteArray();
    }
    void inactiveWithoutAWatchdogForThisProcess()
    {
        QFETCH(QByteArray, usec);
        QFETCH(QByteArray, pid);
        WatchdogListener manager(m_dir.filePath(QStringLiteral("inactive")));
        setWatchdog(manager.path(), usec, pid);
        ServiceWatchdog watchdog;
        QVERIFY(!watchdog.isActive());
        QTest::qWait(100);
        QCOMPARE(manager.pingsBetween({}), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceWatchdog)
#include "tst_servicewatchdog.moc"
