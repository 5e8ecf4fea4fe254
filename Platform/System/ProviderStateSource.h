#pragma once

#include "ProviderState.h"
#include "UnitStatus.h"

#include <QFileSystemWatcher>
#include <QList>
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

// A unit's automatic restarts as one reader sees them come. systemd counts them (NRestarts) only
// since the unit was last started by hand and says not when each was: by its count alone, three
// crashes a week apart would make a unit fail for ever. What counts is how many this reader saw
// come within the last `window`. A unit restarted `failingRestarts` times within it keeps failing; one crash
// after a quiet while is a restart. What the first look finds came at times no one knows, and
// counts for nothing.
class RestartHistory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr quint32 failingRestarts = 3;
    static constexpr std::chrono::seconds window{60};

    // systemd's count, read at `at`: what it counts beyond the last look came since then. A count
    // that went down means a start by hand since: what came before is another round.
    void saw(quint32 restarts, Clock::time_point at);
    // The restarts seen within `window` before `at`.
    quint32 recent(Clock::time_point at) const;

private:
    std::optional<quint32> m_count;
    QList<Clock::time_point> m_seen; // oldest first: the last few within `window` at the last look
};

// What the application shows of a daemon: `written` is its file (none: it has written none),
// `writer` how the process that wrote it stands, `unit` what systemd says of its unit `unitName`
// (none: not asked, no answer, or no such unit loaded), `recentRestarts` its automatic restarts
// seen within RestartHistory::window. None while there is nothing to say.
std::optional<ProviderState> shownProviderState(const std::optional<ProviderState>& written, WriterCheck writer,
                                                const std::optional<UnitStatus>& unit, const QString& unitName,
                                                quint32 recentRestarts);

// What a daemon that is not running says when the service manager gave up on its unit (failed:
// nothing restarts it): that it failed, and how to start it again. None while the unit is not failed.
std::optional<QString> givenUpReason(const QString& unitName, const UnitStatus& unit);
// What it says when its unit keeps failing and is restarted again and again (`recentRestarts`
// within RestartHistory::window): where to read why. None while the unit is not restarting, or
// has not restarted that often of late.
std::optional<QString> keepsFailingReason(const QString& unitName, const UnitStatus& unit, quint32 recentRestarts);

// The state in `path` as the application shows it without systemd's word.
std::optional<ProviderState> readProviderStateFile(const QString& path);
// The state in `path` as the application shows it, systemd asked through `units` about `unitName`
// (none: not asked). One look sees no restart come: it never says that a unit keeps failing.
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
    RestartHistory m_restarts;
    QFileSystemWatcher m_watcher;
    QTimer m_recheck;
    // Reads end out of order (systemd answers late): an older one never replaces what a newer
    // one published.
    quint64 m_reads = 0;
    quint64 m_published = 0;
};

} // namespace quelmo
