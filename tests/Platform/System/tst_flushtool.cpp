#include <FlushTool.h>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace quelmo;
using namespace std::chrono_literals;

class TestFlushTool : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { qunsetenv("QUELMO_FLUSH_COMMAND"); }

    void commandIsConfigurable()
    {
        qunsetenv("QUELMO_FLUSH_COMMAND");
        QCOMPARE(flushCommand(), (QStringList{"resolvectl", "flush-caches"}));
        qputenv("QUELMO_FLUSH_COMMAND", "/usr/bin/flusher --all \"two words\"");
        QCOMPARE(flushCommand(), (QStringList{"/usr/bin/flusher", "--all", "two words"}));
    }

    void reportsHowTheToolEnded_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("success") << QStringList{"true"} << true << 0 << QString();
        QTest::newRow("failure") << QStringList{"sh", "-c", "exit 3"} << true << 3 << QString();
        QTest::newRow("not installed") << QStringList{"quelmo-no-such-tool"} << false << -1 << QStringLiteral("quelmo-no-such-tool: ");
        QTest::newRow("crash") << QStringList{"sh", "-c", "kill -SEGV $$"} << true << -1 << QStringLiteral("crashed");
        // Arguments are handed over as they are, never to a shell.
        QTest::newRow("verbatim arguments") << QStringList{"test", "a; exit 9", "=", "a; exit 9"} << true << 0 << QString();
    }
    void reportsHowTheToolEnded()
    {
        QFETCH(QStringList, command);
        QFETCH(bool, started);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        const FlushToolResult result = QCoro::waitFor(runFlushTool(command));
        QCOMPARE(result.started, started);
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.command, command.join(u' ')); // what the log says was run
        QCOMPARE(result.succeeded(), exitCode == 0 && error.isEmpty());
        QVERIFY2(error.isEmpty() ? result.error.isEmpty() : result.error.contains(error), qPrintable(result.error));
    }

    void theEnvironmentCommandIsTheDefault()
    {
        qputenv("QUELMO_FLUSH_COMMAND", "sh -c \"exit 4\"");
        const FlushToolResult result = QCoro::waitFor(runFlushTool());
        QCOMPARE(result.exitCode, 4);
        QCOMPARE(result.command, QStringLiteral("sh -c exit 4"));
    }

    // Waiting for the tool leaves the event loop running; a tool that hangs is stopped.
    void neverBlocksTheLoop()
    {
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(10);
        QElapsedTimer elapsed;
        elapsed.start();
        const FlushToolResult result = QCoro::waitFor(runFlushTool({"sleep", "30"}, 300ms));
        QVERIFY(elapsed.elapsed() < 20000);
        QVERIFY(result.started);
        QVERIFY2(result.error.contains(QStringLiteral("did not finish")), qPrintable(result.error));
        QVERIFY(ticks >= 3);
    }
};

QTEST_GUILESS_MAIN(TestFlushTool)
#include "tst_flushtool.moc"
