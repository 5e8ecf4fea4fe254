/*
 * Finds and runs the commands that clear the machine's DNS caches. `flushCommands` returns the
 * QUELMO_FLUSH_COMMAND command alone when set; otherwise it returns a resolvectl or nscd command
 * for each of those services whose socket accepts a connection. `runFlushTool` runs the chosen
 * commands in turn through `runSystemTool` and folds them into one result, logging the detected
 * set only when it changes. `runSystemTool` starts a process, waits for it to leave Starting,
 * bounds its run by `limit` and kills it when it overruns.
 */
#include "FlushTool.h"

#include <Logger.h>

#include <QCoroProcess>
#include <QCoroSignal>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("flush"));
    return logger;
}

// A socket file only says a service ran once; one that takes a connection says it runs.
bool listens(const QString& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The path must fit together with its terminating NUL, which the zero-initialised address
    // supplies; a longer one counts as not listening.
    if (name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // The connect is non-blocking; on a Unix socket EAGAIN means the listener's backlog is full,
    // so the service is running.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
    ::close(fd);
    return connected;
}

// The one QUELMO_FLUSH_COMMAND names; empty when it names none.
QStringList configuredCommand()
{
    // `splitCommand` honours quotes; an unset or blank variable gives an empty list.
    return QProcess::splitCommand(qEnvironmentVariable("QUELMO_FLUSH_COMMAND").trimmed());
}

} // namespace

// A configured command replaces detection entirely. Both caches may be listed, and when neither
// listens the list is empty.
QList<QStringList> flushCommands(const QString& runDir)
{
    if (const QStringList configured = configuredCommand(); !configured.isEmpty())
        return {configured};
    QList<QStringList> commands;
    if (listens(runDir + QStringLiteral("/systemd/resolve/io.systemd.Resolve")))
        commands.append({QStringLiteral("resolvectl"), QStringLiteral("flush-caches")});
    if (listens(runDir + QStringLiteral("/nscd/socket")))
        commands.append({QStringLiteral("nscd"), QStringLiteral("--invalidate=hosts")});
    return commands;
}

QCoro::Task<FlushToolResult> runFlushTool(QStringList command, std::chrono::milliseconds limit)
{
    if (command.isEmpty())
        command = configuredCommand();
    // A configured command is its caller's to tell of; the caches that run here are said below.
    if (!command.isEmpty())
        co_return co_await runSystemTool(std::move(command), limit);
    const QList<QStringList> commands = flushCommands();
    // Shared across calls: the first call always logs, since an empty optional differs from any
    // list; later calls log only when the detected set changes.
    static std::optional<QList<QStringList>> said;
    if (said != commands) {
        said = commands;
        QStringList lines;
        for (const QStringList& each : commands)
            lines << each.join(u' ');
        log().info(commands.isEmpty() ? QStringLiteral("No DNS cache runs on this machine (neither systemd-resolved nor nscd): "
                                                       "a flush has nothing to clear")
                                      : QStringLiteral("A flush clears the DNS caches that run on this machine: %1").arg(lines.join(QStringLiteral(", "))));
    }
    // Starts out as a started run with exit 0, so when no cache runs the result is a success with
    // an empty command.
    FlushToolResult result;
    result.started = true;
    result.exitCode = 0;
    for (const QStringList& each : commands) {
        const FlushToolResult ran = co_await runSystemTool(each, limit);
        // Every cache is flushed; the first that failed says why.
        if (result.succeeded())
            result = FlushToolResult{result.command, ran.started, ran.exitCode, ran.error};
        result.command = result.command.isEmpty() ? ran.command : result.command + QStringLiteral("; ") + ran.command;
    }
    co_return result;
}

QCoro::Task<SystemToolResult> runSystemTool(QStringList command, std::chrono::milliseconds limit)
{
    SystemToolResult result;
    result.command = command.join(u' ');
    if (command.isEmpty() || command.first().isEmpty()) {
        result.error = QStringLiteral("No command");
        co_return result;
    }
    QProcess process;
    // Standard error goes to this process's own, while standard output is discarded.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    const QString program = command.takeFirst();
    process.start(program, command);
    // Not QCoro's start(): it waits out its whole time-out when the program cannot run.
    while (process.state() == QProcess::Starting)
        co_await qCoro(&process, &QProcess::stateChanged);
    // Leaving Starting for any state other than Running means the program could not be started;
    // Qt's error string says why.
    if (process.state() != QProcess::Running) {
        result.error = QStringLiteral("%1: %2").arg(program, process.errorString());
        co_return result;
    }
    result.started = true;
    // False also when it finished before the wait began.
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    // On a time-out the process is killed and given up to five seconds to be reaped; `exitCode`
    // keeps its default value.
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        result.error = QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(limit.count());
        co_return result;
    }
    // A crash sets only the error text, leaving `exitCode` at its default value.
    if (process.exitStatus() == QProcess::CrashExit)
        result.error = QStringLiteral("%1 crashed").arg(program);
    else
        result.exitCode = process.exitCode();
    co_return result;
}

} // namespace quelmo
