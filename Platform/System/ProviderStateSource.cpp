#include "ProviderStateSource.h"

#include <QFileInfo>

#include <cerrno>
#include <csignal>

namespace quelmo {

namespace {

// Restarts in a row after which a unit that is not serving is said to keep failing: one crash
// now and then is restarted and forgotten; a daemon that cannot start comes back and dies again.
constexpr quint32 restartsOfAFailingUnit = 3;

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

std::optional<QString> keepsFailingReason(const QString& unitName, const UnitStatus& unit)
{
    // Anywhere in its round: starting, running briefly, its stop command, waiting to restart.
    const bool restarting = unit.activeState != QLatin1String("inactive") && unit.activeState != QLatin1String("failed");
    if (!restarting || unit.restarts < restartsOfAFailingUnit)
        return std::nullopt;
    return QStringLiteral("its service keeps failing and systemd keeps restarting it; see why with \"sudo journalctl -u %1\"").arg(unitName);
}

std::optional<ProviderState> shownProviderState(const std::optional<ProviderState>& written, WriterCheck writer,
                                                const std::optional<UnitStatus>& unit, const QString& unitName)
{
    if (written && believed(*written, writer, unit)) {
        // A new process of a unit that keeps failing: its start is one more attempt, not a start.
        if (unit && written->status != ProviderState::Status::Serving && written->reason == ProviderState::notStartedReason()) {
            if (const std::optional<QString> why = keepsFailingReason(unitName, *unit))
                return stoppedBecause(written, *why);
        }
        return written;
    }
    if (unit) {
        std::optional<QString> why = givenUpReason(unitName, *unit);
        if (!why)
            why = keepsFailingReason(unitName, *unit);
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
    return shownProviderState(written, written ? checkWriter(*written) : WriterCheck::Gone, std::nullopt, {});
}

QCoro::Task<std::optional<ProviderState>> readProviderState(QString path, QString unitName, UnitStatusReader& units)
{
    const std::optional<ProviderState> written = ProviderState::read(path);
    const WriterCheck writer = written ? checkWriter(*written) : WriterCheck::Gone;
    std::optional<UnitStatus> unit;
    if (!unitName.isEmpty())
        unit = co_await units.status(unitName);
    co_return shownProviderState(written, writer, unit, unitName);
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
    publish(read, shownProviderState(written, writer, m_unit, m_unitName));
    if (m_unitName.isEmpty())
        return;
    QCoro::connect(m_units.status(m_unitName), this, [this, read, written, writer](std::optional<UnitStatus> unit) {
        if (read > m_unitRead) {
            m_unitRead = read;
            m_unit = unit;
        }
        publish(read, shownProviderState(written, writer, unit, m_unitName));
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
