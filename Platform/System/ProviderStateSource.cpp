#include "ProviderStateSource.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

namespace quelmo {

namespace {

// What a daemon writes as it exits stands once it is gone. Anything else it would have changed
// had it lived: a start ("not started"), a stop it went on running after (switched off), serving.
bool saidOnExit(const ProviderState& state)
{
    return state.status == ProviderState::Status::Stopped
           && (state.reason == ProviderState::stopReasonText(int(StopReason::UserInitiated))
               || state.reason == ProviderState::stopReasonText(int(StopReason::None))
               || state.reason == ProviderState::stopReasonText(int(StopReason::AppUpdate)));
}

// Whether the state was written by the unit's running process, as far as this user can tell.
bool believed(const ProviderState& written, WriterCheck writer, const std::optional<UnitStatus>& unit)
{
    const qint64 mainPid = unit ? unit->mainPid : 0;
    // systemd knows the unit's process: a state any other process wrote is not the unit's word.
    if (mainPid > 0 && mainPid != written.pid)
        return false;
    if (writer == WriterCheck::Hidden)
        return mainPid == written.pid;
    return writer == WriterCheck::Running;
}

ProviderState stoppedBecause(const std::optional<ProviderState>& written, const QString& reason)
{
    ProviderState state = written.value_or(ProviderState{});
    state.status = ProviderState::Status::Stopped;
    state.reason = reason;
    state.fallback = false;
    return state;
}

} // namespace

WriterCheck checkWriter(const ProviderState& state)
{
    if (state.pid <= 0)
        return WriterCheck::Gone;
    if (const std::optional<ProcessIdentity> now = ProcessIdentity::of(state.pid))
        return state.writer.startTime != 0 && *now == state.writer ? WriterCheck::Running : WriterCheck::Gone;
    // EPERM: it exists, as another user's process this user may not look at.
    const bool exists = ::kill(pid_t(state.pid), 0) == 0 || errno == EPERM;
    return exists ? WriterCheck::Hidden : WriterCheck::Gone;
}

std::optional<QString> givenUpReason(const QString& unitName, const UnitStatus& unit)
{
    if (unit.activeState != QLatin1String("failed"))
        return std::nullopt;
    // Past the start limit even a manual start is refused until the failure is reset.
    return QStringLiteral("its service failed (%1) and systemd no longer restarts it; start it again with "
                          "\"sudo systemctl reset-failed %2 && sudo systemctl start %2\"")
        .arg(unit.result.isEmpty() ? QStringLiteral("failed") : unit.result, unitName);
}

void RestartHistory::saw(quint32 restarts, Clock::time_point at)
{
    const std::optional<quint32> before = std::exchange(m_count, restarts);
    if (!before)
        return;
    if (restarts < *before)
        m_seen.clear();
    // More than a failing unit's count changes nothing of what is said.
    const quint32 came = std::min(restarts < *before ? restarts : restarts - *before, failingRestarts);
    for (quint32 i = 0; i < came; ++i)
        m_seen.append(at);
    while (!m_seen.isEmpty() && at - m_seen.first() >= window)
        m_seen.removeFirst();
    while (m_seen.size() > qsizetype(failingRestarts))
        m_seen.removeFirst();
}

quint32 RestartHistory::recent(Clock::time_point at) const
{
    return quint32(std::count_if(m_seen.cbegin(), m_seen.cend(), [at](Clock::time_point seen) { return at - seen < window; }));
}

std::optional<QString> keepsFailingReason(const QString& unitName, const UnitStatus& unit, quint32 recentRestarts)
{
    // Anywhere in its round: starting, running briefly, its stop command, waiting to restart.
    const bool restarting = unit.activeState != QLatin1String("inactive") && unit.activeState != QLatin1String("failed");
    if (!restarting || recentRestarts < RestartHistory::failingRestarts)
        return std::nullopt;
    return QStringLiteral("its service keeps failing and systemd keeps restarting it; see why with \"sudo journalctl -u %1\"").arg(unitName);
}

std::optional<ProviderState> shownProviderState(const std::optional<ProviderState>& written, WriterCheck writer,
                                                const std::optional<UnitStatus>& unit, const QString& unitName,
                                                quint32 recentRestarts)
{
    if (written && believed(*written, writer, unit)) {
        // A new process of a unit that keeps failing: its start is one more attempt, not a start.
        if (unit && written->status != ProviderState::Status::Serving && written->reason == ProviderState::notStartedReason()) {
            if (const std::optional<QString> why = keepsFailingReason(unitName, *unit, recentRestarts))
                return stoppedBecause(written, *why);
        }
        return written;
    }
    if (unit) {
        std::optional<QString> why = givenUpReason(unitName, *unit);
        if (!why)
            why = keepsFailingReason(unitName, *unit, recentRestarts);
        if (why)
            return stoppedBecause(written, *why);
    }
    if (!written)
        return std::nullopt;
    return stoppedBecause(written, saidOnExit(*written) ? written->reason : QStringLiteral("not running"));
}

std::optional<ProviderState> readProviderStateFile(const QString& path)
{
    const std::optional<ProviderState> written = ProviderState::read(path);
    return shownProviderState(written, written ? checkWriter(*written) : WriterCheck::Gone, std::nullopt, {}, 0);
}

QCoro::Task<std::optional<ProviderState>> readProviderState(QString path, QString unitName, UnitStatusReader& units)
{
    const std::optional<ProviderState> written = ProviderState::read(path);
    const WriterCheck writer = written ? checkWriter(*written) : WriterCheck::Gone;
    std::optional<UnitStatus> unit;
    if (!unitName.isEmpty())
        unit = co_await units.status(unitName);
    co_return shownProviderState(written, writer, unit, unitName, 0);
}

ProviderStateWatcher::ProviderStateWatcher(QString path, std::chrono::milliseconds recheck, QObject* parent, QString unitName,
                                           QString busAddress)
    : QObject(parent)
    , m_path(std::move(path))
    , m_unitName(std::move(unitName))
    , m_units(std::move(busAddress))
{
    // The daemon replaces the file: watch the folder, which sees every replacement.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &ProviderStateWatcher::refresh);
    connect(&m_recheck, &QTimer::timeout, this, [this] {
        watchFolder();
        refresh();
    });
    m_recheck.start(recheck);
    watchFolder();
    refresh();
}

void ProviderStateWatcher::watchFolder()
{
    const QString folder = QFileInfo(m_path).absolutePath();
    if (m_watcher.directories().isEmpty() && QFileInfo(folder).isDir())
        m_watcher.addPath(folder);
}

void ProviderStateWatcher::refresh()
{
    const quint64 read = ++m_reads;
    const std::optional<ProviderState> written = ProviderState::read(m_path);
    const WriterCheck writer = written ? checkWriter(*written) : WriterCheck::Gone;
    // The file's word at once, with what systemd said last.
    publish(read, shownProviderState(written, writer, m_unit, m_unitName, m_restarts.recent(RestartHistory::Clock::now())));
    if (m_unitName.isEmpty())
        return;
    QCoro::connect(m_units.status(m_unitName), this, [this, read, written, writer](std::optional<UnitStatus> unit) {
        const RestartHistory::Clock::time_point now = RestartHistory::Clock::now();
        if (read > m_unitRead) {
            m_unitRead = read;
            m_unit = unit;
            if (unit)
                m_restarts.saw(unit->restarts, now);
        }
        publish(read, shownProviderState(written, writer, unit, m_unitName, m_restarts.recent(now)));
    });
}

void ProviderStateWatcher::publish(quint64 read, std::optional<ProviderState> state)
{
    if (read < m_published)
        return;
    m_published = read;
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace quelmo
