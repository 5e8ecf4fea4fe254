#include "FlushTool.h"

#include <QCoroProcess>
#include <QCoroSignal>
#include <QProcess>

namespace quelmo {

QStringList flushCommand()
{
    const QString fromEnv = qEnvironmentVariable("QUELMO_FLUSH_COMMAND").trimmed();
    if (!fromEnv.isEmpty())
        return QProcess::splitCommand(fromEnv);
    return {QStringLiteral("resolvectl"), QStringLiteral("flush-caches")};
}

QCoro::Task<FlushToolResult> runFlushTool(QStringList command, std::chrono::milliseconds limit)
{
    return runSystemTool(command.isEmpty() ? flushCommand() : std::move(command), limit);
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
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    const QString program = command.takeFirst();
    process.start(program, command);
    // Not QCoro's start(): it waits out its whole time-out when the program cannot run.
    while (process.state() == QProcess::Starting)
        co_await qCoro(&process, &QProcess::stateChanged);
    if (process.state() != QProcess::Running) {
        result.error = QStringLiteral("%1: %2").arg(program, process.errorString());
        co_return result;
    }
    result.started = true;
    // False also when it finished before the wait began.
    const bool finished = co_await qCoro(process).waitForFinished(limit);
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        result.error = QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(limit.count());
        co_return result;
    }
    if (process.exitStatus() == QProcess::CrashExit)
        result.error = QStringLiteral("%1 crashed").arg(program);
    else
        result.exitCode = process.exitCode();
    co_return result;
}

} // namespace quelmo
