/*
 * Reads a unit file's CapabilityBoundingSet= and LimitNOFILE= lines to build a prlimit and setpriv
 * command prefix. It also merges capability masks from every thread's /proc status.
 */
#include "UnitSandbox.h"

#include <QDir>
#include <QFile>

namespace quelmo::test {

QStringList underUnitCapabilities(const QString& unitFile)
{
    QFile unit(unitFile);
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    QStringList keep;
    QStringList limits;
    for (const QByteArray& line : unit.readAll().split('\n')) {
        // 12 and 22 are the lengths of the two keys. A later LimitNOFILE= line replaces an earlier
        // one, while capability lines accumulate.
        if (line.startsWith("LimitNOFILE=")) {
            const QString value = QString::fromUtf8(line.mid(12)).trimmed();
            limits = {QStringLiteral("prlimit"), QStringLiteral("--nofile=%1:%1").arg(value)};
        }
        if (!line.startsWith("CapabilityBoundingSet="))
            continue;
        // "CAP_NET_BIND_SERVICE CAP_NET_ADMIN" becomes "+net_bind_service" and "+net_admin",
        // giving "-all,+net_bind_service,+net_admin".
        for (const QString& name : QString::fromUtf8(line.mid(22)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            keep << QLatin1Char('+') + name.toLower().remove(QLatin1String("cap_"));
    }
    // With no capabilities named, a descriptor limit alone is dropped too.
    if (keep.isEmpty())
        return {};
    const QString bounding = QStringLiteral("-all,") + keep.join(QLatin1Char(','));
    return limits + QStringList{QStringLiteral("setpriv"), QStringLiteral("--bounding-set=") + bounding, QStringLiteral("--inh-caps=-all"),
                                QStringLiteral("--no-new-privs"), QStringLiteral("--")};
}

std::optional<int> unitDescriptorLimit(const QString& unitFile)
{
    QFile unit(unitFile);
    if (!unit.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : unit.readAll().split('\n')) {
        bool ok = false;
        // Only the first value that parses as an integer counts; a value such as "infinity" is
        // skipped.
        const int limit = line.startsWith("LimitNOFILE=") ? line.mid(12).trimmed().toInt(&ok) : 0;
        if (ok)
            return limit;
    }
    return std::nullopt;
}

std::optional<quint64> heldCapabilities(qint64 pid, const char* set)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return std::nullopt;
    const QByteArray prefix = QByteArray(set) + ':';
    quint64 held = 0;
    // The hexadecimal masks of all threads are ORed together. If every thread vanished before
    // being read, 0 is returned rather than none.
    for (const QString& thread : threads) {
        QFile status(tasks.filePath(thread + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue; // the thread ended meanwhile
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith(prefix))
                held |= line.mid(prefix.size()).trimmed().toULongLong(nullptr, 16);
    }
    return held;
}

} // namespace quelmo::test
