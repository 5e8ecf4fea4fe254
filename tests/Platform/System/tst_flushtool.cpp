/*
 * Tests the choice of cache flush commands and the running of a flush tool. flushCommands looks
 * for service sockets under a given run folder and counts only those that accept connections,
 * unless QUELMO_FLUSH_COMMAND overrides them. runFlushTool is awaited with QCoro::waitFor and
 * reports whether the tool started, its exit code, the command line it logs and any error,
 * including a timeout for a tool that hangs. socketFile builds the live and stale sockets the
 * detection is tested against.
 */
#include <FlushTool.h>

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

// A service's socket file: one that listens while the returned descriptor is open, or (not
// listening) what a service that stopped without removing it leaves. -1 when it cannot be made.
int socketFile(const QString& path, bool listening)
{
    // Zeroing leaves sun_path null-terminated after the copy, as long as the path is shorter than
    // the field.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file on disk. For a stale socket the descriptor is closed at once,
    // leaving a file nothing listens on.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listening && ::listen(fd, 4) != 0) || !listening) {
        ::close(fd);
        // A stale socket returns 0, not a descriptor. A listening one that failed returns -1.
        return listening ? -1 : 0;
    }
    return fd;
}

} // namespace

class TestFlushTool : public QObject {
    Q_OBJECT
private slots:
    // The variable overrides detection and is process-wide, so each test starts without it.
    void init() { qunsetenv("QUELMO_FLUSH_COMMAND"); }

    // The caches that run are flushed, and only they: a socket file left by a cache that stopped
    // does not count. The configured command replaces them all.
    void flushesTheCachesThatRun_data()
    {
        QTest::addColumn<QStringList>("listening");
        QTest::addColumn<QStringList>("leftBehind");
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QList<QStringList>>("expected");
        const QString resolved = QStringLiteral("systemd/resolve/io.systemd.Resolve");
        const QString nscd = QStringLiteral("nscd/socket");
        const QStringList resolvectl{"resolvectl", "flush-caches"};
        const QStringList invalidate{"nscd", "--invalidate=hosts"};
        QTest::newRow("none runs") << QStringList{} << QStringList{} << QString() << QList<QStringList>{};
        QTest::newRow("systemd-resolved") << QStringList{resolved} << QStringList{} << QString() << QList<QStringList>{resolvectl};
        QTest::newRow("nscd") << QStringList{nscd} << QStringList{} << QString() << QList<QStringList>{invalidate};
        QTest::newRow("both") << QStringList{resolved, nscd} << QStringList{} << QString() << QList<QStringList>{resolvectl, invalidate};
        QTest::newRow("stopped ones") << QStringList{} << QStringList{resolved, nscd} << QString() << QList<QStringList>{};
        // The quoted "two words" stays one argument, and the configured command replaces
        // resolvectl even though resolved is listening.
        QTest::newRow("configured") << QStringList{resolved} << QStringList{} << QStringLiteral("/usr/bin/flusher --all \"two words\"")
                                    << QList<QStringList>{{"/usr/bin/flusher", "--all", "two words"}};
    }
    void flushesTheCachesThatRun()
    {
        QFETCH(QStringList, listening);
        QFETCH(QStringList, leftBehind);
        QFETCH(QString, configured);
        QFETCH(QList<QStringList>, expected);
        QTemporaryDir run;
        std::vector<int> servers;
        for (const QString& socket : listening + leftBehind) {
            QVERIFY(QDir().mkpath(QFileInfo(run.filePath(socket)).path()));
            // A path is made listening only if it is in the listening column; the rest are left
            // stale.
            servers.push_back(socketFile(run.filePath(socket), listening.contains(socket)));
            // Both kinds return at least 0; only a failed listening socket fails the test.
            QVERIFY(servers.back() >= 0);
        }
        // The guard also runs when a QVERIFY returns early. Descriptor 0 is skipped, since it
        // marks a stale socket already closed.
        const auto closeAll = qScopeGuard([&] {
            for (int fd : servers)
                if (fd > 0)
                    ::close(fd);
        });
        if (!configured.isEmpty())
            qputenv("QUELMO_FLUSH_COMMAND", configured.toUtf8());
        // resolvectl comes before nscd when both run.
        QCOMPARE(flushCommands(run.path()), expected);
    }

    void reportsHowTheToolEnded_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("success") << QStringList{"true"} << true << 0 << QString();
        QTest::newRow("failure") << QStringList{"sh", "-c", "exit 3"} << true << 3 << QString();
        // A tool that cannot start reports exit code -1 and an error that begins with the program
        // name and a colon.
        QTest::newRow("not installed") << QStringList{"quelmo-no-such-tool"} << false << -1 << QStringLiteral("quelmo-no-such-tool: ");
        // A crash counts as started but still gives -1, with "crashed" in the error.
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
        // The logged command is the arguments joined by spaces without quoting, so "exit 4"
        // becomes "sh -c exit 4".
        QCOMPARE(result.command, command.join(u' ')); // what the log says was run
        // Success needs both exit code 0 and an empty error.
        QCOMPARE(result.succeeded(), exitCode == 0 && error.isEmpty());
        QVERIFY2(error.isEmpty() ? result.error.isEmpty() : result.error.contains(error), qPrintable(result.error));
    }

    void theEnvironmentCommandIsTheDefault()
    {
        qputenv("QUELMO_FLUSH_COMMAND", "sh -c \"exit 4\"");
        // Without arguments, runFlushTool runs the command from the environment.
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
        // The ticks grow only if the event loop keeps turning while waitFor waits.
        timer.start(10);
        QElapsedTimer elapsed;
        elapsed.start();
        // The tool is cut off at 300 ms, far short of the 30 s it would sleep.
        const FlushToolResult result = QCoro::waitFor(runFlushTool({"sleep", "30"}, 300ms));
        QVERIFY(elapsed.elapsed() < 20000);
        QVERIFY(result.started);
        QVERIFY2(result.error.contains(QStringLiteral("did not finish")), qPrintable(result.error));
        // At 10 ms per tick, three ticks is well under what a 300 ms wait allows.
        QVERIFY(ticks >= 3);
    }
};

QTEST_GUILESS_MAIN(TestFlushTool)
#include "tst_flushtool.moc"
