#pragma once

#include "ProviderHost.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quelmo {

// What tells a process from a later one given the same id: when it started (clock ticks after
// boot, field 22 of /proc/<pid>/stat) and its control group.
struct ProcessIdentity {
    quint64 startTime = 0;
    QString cgroup;

    // Of process `pid` now; none when there is no such process or this user may not see it.
    static std::optional<ProcessIdentity> of(qint64 pid);

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// What a daemon's provider is doing, as the daemon reports it for the application: a switched-on
// configuration says nothing of whether the daemon serves (it may refuse to start, or not run at
// all). The daemon writes one small JSON file that every local user may read, with what proves
// which process wrote it:
//     {"status":"serving","reason":"","pid":812,"processStart":15734,"cgroup":"/quelmo.slice/…",
//      "since":"2024-05-01T10:00:00Z","fallback":false}
struct ProviderState {
    enum class Status { Stopped, Serving, Failed };

    Status status = Status::Stopped;
    QString reason;      // why it stopped, failed to start or fails to serve; empty while serving
    qint64 pid = 0;      // the daemon's process
    QDateTime since;
    // Serving, but its answers come from a fallback, not from the one it is there for (the DNS
    // proxy: the filtering resolver cannot be reached).
    bool fallback = false;
    // The writing process as it was when it wrote: a later process with its id is another.
    ProcessIdentity writer;

    // This state as process `pid` (as it is now) writes it.
    ProviderState& writtenBy(qint64 pid);

    static QString statusName(Status status);
    // The reason a daemon reports before its provider first started.
    static QString notStartedReason();
    // The reason a stop for `reason` (a StopReason) is reported with.
    static QString stopReasonText(int reason);
    QByteArray toJson() const;
    static std::optional<ProviderState> fromJson(const QByteArray& json);
    // What the file at `path` says, if it reads as a state; whether its writer still runs is
    // for the reader to find out.
    static std::optional<ProviderState> read(const QString& path);

    friend bool operator==(const ProviderState&, const ProviderState&) = default;
};

// The daemons' folder for their state files: a root-owned runtime folder every user can read. The
// daemons and the application take another from the key `providerStateDir` of their settings
// (tests, local runs).
QString defaultProviderStateDirectory();
// The state file of the daemon that runs configurations of `kind`, in `directory`.
QString providerStateFile(const QString& directory, SystemConfigKind kind);
// The systemd unit that runs the daemon of `kind`.
QString providerUnitName(SystemConfigKind kind);
// The file whose lock the running daemon of `kind` holds (see InstanceLock), beside its state file.
QString providerLockFile(const QString& directory, SystemConfigKind kind);
// Makes `folder` ready to hold the daemons' files: creates it (mode 0755) when missing; run as
// root, refuses one that someone other than root owns or may write to. "" = ready, else why not.
QString prepareProviderStateFolder(const QString& folder);

} // namespace quelmo
