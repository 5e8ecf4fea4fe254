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

// The tool that makes the system forget its cached DNS answers. Default
// "resolvectl flush-caches"; the environment variable QUELMO_FLUSH_COMMAND replaces it (split
// into program and arguments like a command line, never given to a shell).
QStringList flushCommand();

// Runs the flush tool, or `command` in its place.
QCoro::Task<FlushToolResult> runFlushTool(QStringList command = {},
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace quelmo
