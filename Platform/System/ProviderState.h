#pragma once

#include "ProviderHost.h"
#include "UnitStatus.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

namespace quelmo {

// What a daemon's provider is doing, as the daemon reports it for the application: a switched-on
// configuration says nothing of whether the daemon serves (it may refuse to start, or not run at
// all). The daemon writes one small JSON file that every local user may read:
//     {"status":"serving","reason":"","pid":812,"since":"2024-05-01T10:00:00Z","fallback":false}
struct ProviderState {
    enum class Status { Stopped, Serving, Failed };

    Status status = Status::Stopped;
    QString reason;      // why it stopped, failed to start or fails to serve; while serving, why from a fallback
    qint64 pid = 0;      // the daemon's process
    QDateTime since;
    // Serving, but its answers come from a fallback, not from the one it is there for (the DNS
    // proxy: the filtering resolver cannot be reached).
    bool fallback = false;

    static QString statusName(Status status);
    QByteArray toJson() const;
    static std::optional<ProviderState> fromJson(const QByteArray& json);

    // The state in `path`, if the file reads as one. A state whose daemon is no longer running
    // (it crashed, was killed, or the file outlived it) reads as stopped with the reason "not
    // running", whatever it said; only a stop the daemon reports on its way out keeps its reason.
    static std::optional<ProviderState> read(const QString& path);
    // What a state whose daemon is gone says when the service manager gave up on its unit
    // `unitName` (failed: nothing restarts it): that it failed, and how to start it again. None
    // while the unit is not failed.
    static std::optional<QString> givenUpReason(const QString& unitName, const UnitStatus& unit);
    // Whether process `pid` exists (of any user).
    static bool processExists(qint64 pid);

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
// The state in `path` as the application shows it: ProviderState::read, and for a daemon that is
// gone, what the service manager says of its unit `unitName` (none: not asked).
QCoro::Task<std::optional<ProviderState>> readProviderState(QString path, QString unitName);
// The file whose lock the running daemon of `kind` holds (see InstanceLock), beside its state file.
QString providerLockFile(const QString& directory, SystemConfigKind kind);
// Makes `folder` ready to hold the daemons' files: creates it (mode 0755) when missing; run as
// root, refuses one that someone other than root owns or may write to. "" = ready, else why not.
QString prepareProviderStateFolder(const QString& folder);

// A provider that reports what the one it wraps does, in the state file at `path`: stopped with
// "not started" at creation, serving once a start succeeded, failed with the start's error, and
// stopped with the stop's reason. While started, the wrapped provider may say that it does not
// serve after all (`setProblem`: failed with that reason) or serves from a fallback. Reporting never changes what the provider does: a state that
// cannot be written is logged and the provider goes on. Run as root, it writes only into a folder
// that root owns and nobody else may write to (it creates a missing one, mode 0755).
class ReportingProvider : public Provider {
public:
    ReportingProvider(Provider& provider, QString path);

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;
    QCoro::Task<> sleep() override;
    void wake() override;

    // The text a stop reason is reported with.
    static QString stopReasonText(int reason);

    // Why the started provider does not serve after all; "" when it serves. Kept until the next
    // start; reported at once while started.
    void setProblem(const QString& problem);
    void setFallback(bool fallback, const QString& why = {});

private:
    void report(ProviderState::Status status, const QString& reason);
    void reportStarted();

    Provider& m_provider;
    QString m_path;
    bool m_warned = false;
    bool m_started = false;
    QString m_problem;
    bool m_fallback = false;
    QString m_fallbackReason;
};

// Follows a daemon's state file: at once when the file is replaced, and every `recheck` besides,
// which also notices a daemon that died without a word (the state then reads "not running", or
// with `unitName` given, that the service manager gave up on it, as readProviderState says).
class ProviderStateWatcher : public QObject {
    Q_OBJECT
public:
    explicit ProviderStateWatcher(QString path, std::chrono::milliseconds recheck = std::chrono::seconds(5),
                                  QObject* parent = nullptr, QString unitName = {});

    const QString& path() const { return m_path; }
    // None while the daemon has never written one (not installed, never started).
    const std::optional<ProviderState>& state() const { return m_state; }
    // Reads the file again now (and asks the service manager, which answers later).
    void refresh();

signals:
    void stateChanged();

private:
    void watchFolder();
    void publish(std::optional<ProviderState> state);

    QString m_path;
    QString m_unitName;
    std::optional<ProviderState> m_state;
    QFileSystemWatcher m_watcher;
    QTimer m_recheck;
    // Reads may end out of order (the service manager answers late): an older one never
    // replaces what a newer one published.
    quint64 m_reads = 0;
    quint64 m_published = 0;
};

} // namespace quelmo
