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
    for (const QByteArray& line : unit.readAll().split('\n')) {
        if (!line.startsWith("CapabilityBoundingSet="))
            continue;
        for (const QString& name : QString::fromUtf8(line.mid(22)).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            keep << QLatin1Char('+') + name.toLower().remove(QLatin1String("cap_"));
    }
    if (keep.isEmpty())
        return {};
    const QString bounding = QStringLiteral("-all,") + keep.join(QLatin1Char(','));
    return {QStringLiteral("setpriv"), QStringLiteral("--bounding-set=") + bounding, QStringLiteral("--inh-caps=-all"),
            QStringLiteral("--no-new-privs"), QStringLiteral("--")};
}

std::optional<quint64> heldCapabilities(qint64 pid, const char* set)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return std::nullopt;
    const QByteArray prefix = QByteArray(set) + ':';
    quint64 held = 0;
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
