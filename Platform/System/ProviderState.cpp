/*
 * Reads and writes a daemon's state file and builds the process identity stored in it. `writtenBy`
 * records a pid together with `ProcessIdentity::of`, which reads the start time from
 * /proc/<pid>/stat and the control group from /proc/<pid>/cgroup. `toJson` and `fromJson` convert
 * between the state and one compact JSON line, and `read` parses a file. The free functions name
 * each kind's files and unit and, before writing, `prepareProviderStateFolder` creates the folder
 * and, when running as root, checks who owns it.
 */
#include "ProviderState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

namespace {

const QString kRuntimeFolder = QStringLiteral("/run/quelmo");

// Root writes only where no one else can swap the file or the folder under it.
bool folderIsSafeForRoot(const QString& folder)
{
    // lstat does not follow a symlink, so a link at the folder's path fails S_ISDIR and is
    // refused; a mode such as 0775 fails too because the group may write.
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QByteArray readProcFile(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 16 KiB. A file that cannot be opened (no such process, or not permitted) gives
    // an empty array, and `of` then finds no ")" and returns none.
    return file.read(16 * 1024);
}

// The process's cgroup: the unified hierarchy's, else systemd's own (hybrid layouts keep
// services apart there).
QString cgroupIn(const QByteArray& text)
{
    QString named;
    for (const QByteArray& line : text.split('\n')) {
        // The unified hierarchy's "0::" line wins at once; "0::/system.slice/a.service" gives
        // "/system.slice/a.service".
        if (line.startsWith("0::"))
            return QString::fromUtf8(line.mid(3));
        const qsizetype at = line.indexOf(":name=systemd:");
        // Skips the 14 characters of ":name=systemd:", so "1:name=systemd:/a" gives "/a". The last
        // such line counts, and the result is empty when neither kind of line is present.
        if (at >= 0)
            named = QString::fromUtf8(line.mid(at + 14));
    }
    return named;
}

} // namespace

std::optional<ProcessIdentity> ProcessIdentity::of(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    const QByteArray stat = readProcFile(pid, "stat");
    // "pid (comm) state ppid …": the name may hold spaces and parentheses, so fields are counted
    // after its last ")"; the start time is field 22, the 20th after it.
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    // Skips the ")" and the space after it, so index 0 is field 3 (state) and index 19 is field
    // 22.
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const quint64 started = fields.at(19).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    // An unreadable cgroup file still gives an identity, with an empty control group.
    return ProcessIdentity{started, cgroupIn(readProcFile(pid, "cgroup"))};
}

ProviderState& ProviderState::writtenBy(qint64 writerPid)
{
    pid = writerPid;
    // A process that cannot be seen is recorded with start time 0, and `checkWriter` never counts
    // a zero start time as Running.
    writer = ProcessIdentity::of(writerPid).value_or(ProcessIdentity{});
    return *this;
}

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
    // Reached by Stopped and by any value outside the enum.
    return QStringLiteral("stopped");
}

QString ProviderState::notStartedReason()
{
    return QStringLiteral("not started");
}

QString ProviderState::stopReasonText(int reason)
{
    // `saidOnExit` compares these texts exactly, so each reason must keep its own distinct text.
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
    // Any other number keeps its value, for example 3 gives "stopped (3)".
    return QStringLiteral("stopped (%1)").arg(reason);
}

QByteArray ProviderState::toJson() const
{
    const QJsonObject object{
        {QStringLiteral("status"), statusName(status)},
        {QStringLiteral("reason"), reason},
        {QStringLiteral("pid"), pid},
        // As text: a JSON number loses what does not fit a double.
        {QStringLiteral("processStart"), QString::number(writer.startTime)},
        {QStringLiteral("cgroup"), writer.cgroup},
        {QStringLiteral("since"), since.toUTC().toString(Qt::ISODate)},
        {QStringLiteral("fallback"), fallback},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<ProviderState> ProviderState::fromJson(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Unparsable text and a JSON value that is not an object both give none.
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
    // Missing keys fall back to defaults: pid 0, start time 0 (an empty string converts to 0),
    // empty reason and cgroup, and an invalid `since`. A pid of 0 makes `checkWriter` report Gone.
    state.pid = object.value(QStringLiteral("pid")).toInteger();
    state.writer.startTime = object.value(QStringLiteral("processStart")).toString().toULongLong();
    state.writer.cgroup = object.value(QStringLiteral("cgroup")).toString();
    state.since = QDateTime::fromString(object.value(QStringLiteral("since")).toString(), Qt::ISODate);
    state.fallback = object.value(QStringLiteral("fallback")).toBool();
    return state;
}

std::optional<ProviderState> ProviderState::read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads at most 64 KiB. A longer file is cut short, fails to parse and gives none.
    return fromJson(file.read(64 * 1024));
}

QString defaultProviderStateDirectory()
{
    return kRuntimeFolder;
}

QString providerStateFile(const QString& directory, SystemConfigKind kind)
{
    // Every kind other than DNSProxy gets the content filter's names.
    const QString name = kind == SystemConfigKind::DNSProxy ? QStringLiteral("dnsproxy.state")
                                                            : QStringLiteral("contentfilter.state");
    return QDir(directory).filePath(name);
}

QString providerUnitName(SystemConfigKind kind)
{
    return kind == SystemConfigKind::DNSProxy ? QStringLiteral("quelmo-dnsproxy.service") : QStringLiteral("quelmo-contentfilter.service");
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
        // EEXIST is accepted because another process may have created the folder after the
        // existence check.
        if (::mkdir(name.constData(), 0755) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        ::chmod(name.constData(), 0755); // whatever the umask: every user reads the state
    }
    // Only root checks ownership; other users accept any existing folder. An empty result means
    // the folder is ready.
    if (::geteuid() == 0 && !folderIsSafeForRoot(folder))
        return QStringLiteral("%1 is not a folder that only root may write to").arg(folder);
    return {};
}

} // namespace quelmo
