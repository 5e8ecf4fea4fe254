#include "ProviderState.h"

#include <Logger.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("provider"));
    return logger;
}

const QString kRuntimeFolder = QStringLiteral("/run/quelmo");

// Root writes only where no one else can swap the file or the folder under it.
bool folderIsSafeForRoot(const QString& folder)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString ProviderState::statusName(Status status)
{
    switch (status) {
    case Status::Serving:
        return QStringLiteral("serving");
    case Status::Failed:
        return QStringLiteral("failed");
    case Status::Stopped:
        break;
    }
    return QStringLiteral("stopped");
}

QByteArray ProviderState::toJson() const
{
    const QJsonObject object{
        {QStringLiteral("status"), statusName(status)},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("pid"), pid},
        {QStringLiteral("since"), since.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("fallback"), fallback},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<ProviderState> ProviderState::fromJson(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString status = object.value(QStringLiteral("status")).toString();
    ProviderState state;
    if (status == QLatin1String("serving"))
        state.status = Status::Serving;
    else if (status == QLatin1String("failed"))
        state.status = Status::Failed;
    else if (status == QLatin1String("stopped"))
        state.status = Status::Stopped;
    else
        return std::nullopt;
    state.reason = object.value(QStringLiteral("reason")).toString();
    state.pid = object.value(QStringLiteral("pid")).toInteger();
    state.since = QDateTime::fromString(object.value(QStringLiteral("since")).toString(), Qt::ISODate);
    state.fallback = object.value(QStringLiteral("fallback")).toBool();
    return state;
}

bool ProviderState::processExists(qint64 pid)
{
    if (pid <= 0)
        return false;
    // EPERM: it exists, as another user's (root's) process.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::optional<ProviderState> ProviderState::read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    auto state = fromJson(file.read(64 * 1024));
    if (!state || processExists(state->pid))
        return state;
    // What the daemon says as it exits stands. Anything else it would have changed had it lived:
    // a start ("not started"), a stop it went on running after (switched off), serving.
    const bool saidOnExit = state->status == Status::Stopped
                            && (state->reason == ReportingProvider::stopReasonText(int(StopReason::UserInitiated))
                                || state->reason == ReportingProvider::stopReasonText(int(StopReason::None))
                                || state->reason == ReportingProvider::stopReasonText(int(StopReason::AppUpdate)));
    if (!saidOnExit) {
        state->status = Status::Stopped;
        state->reason = QStringLiteral("not running");
    }
    state->fallback = false;
    return state;
}

std::optional<QString> ProviderState::givenUpReason(const QString& unitName, const UnitStatus& unit)
{
    if (unit.activeState != QLatin1String("failed"))
        return std::nullopt;
    // Past the start limit even a manual start is refused until the failure is reset.
    return QStringLiteral("its service failed (%1) and systemd no longer restarts it; start it again with "
                          "\"sudo systemctl reset-failed %2 && sudo systemctl start %2\"")
        .arg(unit.result.isEmpty() ? QStringLiteral("failed") : unit.result, unitName);
}

QString defaultProviderStateDirectory()
{
    return kRuntimeFolder;
}

QString providerStateFile(const QString& directory, SystemConfigKind kind)
{
    const QString name = kind == SystemConfigKind::DNSProxy ? QStringLiteral("dnsproxy.state")
                                                            : QStringLiteral("contentfilter.state");
    return QDir(directory).filePath(name);
}

QString providerUnitName(SystemConfigKind kind)
{
    return kind == SystemConfigKind::DNSProxy ? QStringLiteral("quelmo-dnsproxy.service") : QStringLiteral("quelmo-contentfilter.service");
}

QCoro::Task<std::optional<ProviderState>> readProviderState(QString path, QString unitName)
{
    std::optional<ProviderState> state = ProviderState::read(path);
    if (!state || unitName.isEmpty() || ProviderState::processExists(state->pid))
        co_return state;
    const std::optional<UnitStatus> unit = co_await UnitStatusSource::shared().status(unitName);
    if (unit) {
        if (std::optional<QString> reason = ProviderState::givenUpReason(unitName, *unit)) {
            state->status = ProviderState::Status::Stopped;
            state->reason = *reason;
        }
    }
    co_return state;
}

QString providerLockFile(const QString& directory, SystemConfigKind kind)
{
    const QString name = kind == SystemConfigKind::DNSProxy ? QStringLiteral("dnsproxy.lock")
                                                            : QStringLiteral("contentfilter.lock");
    return QDir(directory).filePath(name);
}

QString prepareProviderStateFolder(const QString& folder)
{
    if (!QFileInfo::exists(folder)) {
        const QByteArray name = QFile::encodeName(folder);
        if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        ::chmod(name.constData(), 0755); // whatever the umask: every user reads the state
    }
    if (::geteuid() == 0 && !folderIsSafeForRoot(folder))
        return QStringLiteral("%1 is not a folder that only root may write to").arg(folder);
    return {};
}

ReportingProvider::ReportingProvider(Provider& provider, QString path)
    : m_provider(provider)
    , m_path(std::move(path))
{
    report(ProviderState::Status::Stopped, QStringLiteral("not started"));
}

QString ReportingProvider::stopReasonText(int reason)
{
    switch (StopReason(reason)) {
    case StopReason::None:
        return QStringLiteral("the system is shutting down");
    case StopReason::UserInitiated:
        return QStringLiteral("the service was stopped");
    case StopReason::ConfigurationDisabled:
        return QStringLiteral("protection is switched off");
    case StopReason::ConfigurationRemoved:
        return QStringLiteral("the configuration was removed");
    case StopReason::UserSwitch:
        return QStringLiteral("another user's protection took over");
    case StopReason::AppUpdate:
        return QStringLiteral("the service is restarting");
    }
    return QStringLiteral("stopped (%1)").arg(reason);
}

QCoro::Task<QString> ReportingProvider::start()
{
    m_problem.clear();
    m_fallback = false;
    m_fallbackReason.clear();
    const QString error = co_await m_provider.start();
    if (error.isEmpty()) {
        m_started = true;
        reportStarted();
    } else {
        report(ProviderState::Status::Failed, error);
    }
    co_return error;
}

QCoro::Task<> ReportingProvider::stop(int reason)
{
    m_started = false;
    co_await m_provider.stop(reason);
    report(ProviderState::Status::Stopped, stopReasonText(reason));
}

void ReportingProvider::setProblem(const QString& problem)
{
    if (problem == m_problem)
        return;
    m_problem = problem;
    if (m_started)
        reportStarted();
}

void ReportingProvider::setFallback(bool fallback, const QString& why)
{
    const QString reason = fallback ? why : QString();
    if (fallback == m_fallback && reason == m_fallbackReason)
        return;
    m_fallback = fallback;
    m_fallbackReason = reason;
    if (m_started)
        reportStarted();
}

void ReportingProvider::reportStarted()
{
    if (m_problem.isEmpty())
        report(ProviderState::Status::Serving, m_fallback ? m_fallbackReason : QString());
    else
        report(ProviderState::Status::Failed, m_problem);
}

QCoro::Task<> ReportingProvider::sleep()
{
    return m_provider.sleep();
}

void ReportingProvider::wake()
{
    m_provider.wake();
}

void ReportingProvider::report(ProviderState::Status status, const QString& reason)
{
    if (m_path.isEmpty())
        return;
    const ProviderState state{status, reason, QCoreApplication::applicationPid(), QDateTime::currentDateTimeUtc(),
                              status == ProviderState::Status::Serving && m_fallback};
    QString problem = prepareProviderStateFolder(QFileInfo(m_path).absolutePath());
    if (problem.isEmpty()) {
        QSaveFile file(m_path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(state.toJson());
            if (file.commit()) {
                // Readable by every user, whatever the process's umask.
                QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            } else {
                problem = file.errorString();
            }
        } else {
            problem = file.errorString();
        }
    }
    if (problem.isEmpty()) {
        m_warned = false;
        return;
    }
    // Once per run of failures: the provider works on without its report.
    if (!m_warned)
        log().error(QStringLiteral("Cannot report the provider's state in %1: %2").arg(m_path, problem));
    m_warned = true;
}

ProviderStateWatcher::ProviderStateWatcher(QString path, std::chrono::milliseconds recheck, QObject* parent, QString unitName)
    : QObject(parent)
    , m_path(std::move(path))
    , m_unitName(std::move(unitName))
{
    // The daemon replaces the file: watch the folder, which sees every replacement.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &ProviderStateWatcher::refresh);
    connect(&m_recheck, &QTimer::timeout, this, [this] {
        watchFolder();
        refresh();
    });
    m_recheck.start(recheck);
    watchFolder();
    // At once, so the first look has a state; the service manager's word follows.
    m_state = ProviderState::read(m_path);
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
    QCoro::connect(readProviderState(m_path, m_unitName), this, [this, read](std::optional<ProviderState> state) {
        if (read < m_published)
            return;
        m_published = read;
        publish(std::move(state));
    });
}

void ProviderStateWatcher::publish(std::optional<ProviderState> state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace quelmo
