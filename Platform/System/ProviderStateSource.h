#pragma once

#include "ProviderState.h"
#include "UnitStatus.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace quelmo {

// The application's reading of a daemon's state: its file, whether the process that wrote it
// still runs, and what systemd says of its unit. Only the process that wrote a state is believed:
// a state whose writer is gone (it crashed, was killed, or its id now names another process)
// says what the daemon would have had it lived, or what systemd knows.

// How the process a state names stands now: the one that wrote it, gone (no process has its id,
// or another does), or hidden from this user (/proc mounted with hidepid).
enum class WriterCheck { Running, Gone, Hidden };
WriterCheck checkWriter(const ProviderState& state);

// What the application shows of a daemon: `written` is its file (none: it has written none),
// `writer` how the process that wrote it stands, `unit` what systemd says of its unit `unitName`
// (none: not asked, no answer, or no such unit loaded). None while there is nothing to say.
std::optional<ProviderState> shownProviderState(const std::optional<ProviderState>& written, WriterCheck writer,
                                                const std::optional<UnitStatus>& unit, const QString& unitName);

// What a daemon that is not running says when the service manager gave up on its unit (failed:
// nothing restarts it): that it failed, and how to start it again. None while the unit is not failed.
std::optional<QString> givenUpReason(const QString& unitName, const UnitStatus& unit);
// What it says when its unit keeps failing and is restarted again and again: where to read why.
// None while the unit is not restarting after repeated failures.
std::optional<QString> keepsFailingReason(const QString& unitName, const UnitStatus& unit);

// The state in `path` as the application shows it without systemd's word.
std::optional<ProviderState> readProviderStateFile(const QString& path);
// The state in `path` as the application shows it, systemd asked through `units` about `unitName`
// (none: not asked).
QCoro::Task<std::optional<ProviderState>> readProviderState(QString path, QString unitName, UnitStatusReader& units);

// Follows a daemon's state file: at once when the file is replaced, and every `recheck` besides,
// which also notices a daemon that died without a word. With `unitName` given, systemd is asked
// about the unit on the system bus (or the bus at `busAddress`) off this thread; what the file
// says is shown at once with systemd's last word, and its new word once it answers.
class ProviderStateWatcher : public QObject {
    Q_OBJECT
public:
    explicit ProviderStateWatcher(QString path, std::chrono::milliseconds recheck = std::chrono::seconds(5),
                                  QObject* parent = nullptr, QString unitName = {}, QString busAddress = {});

    const QString& path() const { return m_path; }
    // None while there is nothing to say (never written, no unit failing).
    const std::optional<ProviderState>& state() const { return m_state; }
    // Reads the file again now, and asks systemd, which answers later.
    void refresh();

signals:
    void stateChanged();

private:
    void watchFolder();
    void publish(quint64 read, std::optional<ProviderState> state);

    QString m_path;
    QString m_unitName;
    UnitStatusReader m_units;
    std::optional<ProviderState> m_state;
    std::optional<UnitStatus> m_unit; // systemd's last word
    quint64 m_unitRead = 0;           // the read it answered
    QFileSystemWatcher m_watcher;
    QTimer m_recheck;
    // Reads end out of order (systemd answers late): an older one never replaces what a newer
    // one published.
    quint64 m_reads = 0;
    quint64 m_published = 0;
};

} // namespace quelmo
