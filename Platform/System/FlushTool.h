#pragma once

#include <QCoroTask>
#include <QStringList>

#include <chrono>

namespace quelmo {

struct SystemToolResult {
    QString command; // what was run: program and arguments, as a command line
    bool started = false;
    int exitCode = -1;
    QString error; // why it did not start, crashed or was stopped
    bool succeeded() const { return started && error.isEmpty() && exitCode == 0; }
    // Why it did not succeed, empty when it did.
    QString failure() const
    {
        if (succeeded())
            return {};
        return error.isEmpty() ? QStringLiteral("%1 exited with %2").arg(command).arg(exitCode) : error;
    }
};

using FlushToolResult = SystemToolResult;

// Runs a system tool (`command`, program first, never given to a shell) and completes when it
// has exited, without blocking the event loop. A tool that does not start is reported, not
// retried; one that hangs is killed after `limit`.
QCoro::Task<SystemToolResult> runSystemTool(QStringList command,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30));

// The tools that make this machine forget its cached DNS answers: the one the environment
// variable QUELMO_FLUSH_COMMAND names (split into program and arguments like a command line,
// never given to a shell), else one for each cache that runs here (`runDir`: where their
// sockets are): systemd-resolved ("resolvectl flush-caches"), nscd ("nscd --invalidate=hosts");
// none when neither runs.
QList<QStringList> flushCommands(const QString& runDir = QStringLiteral("/run"));

// Runs `command`, else each of flushCommands() (which it says in the log when that changes);
// with nothing to run it succeeds having run nothing (an empty `command`).
QCoro::Task<FlushToolResult> runFlushTool(QStringList command = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace quelmo
