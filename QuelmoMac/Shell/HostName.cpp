#include "HostName.h"

#include <QFile>
#include <QSysInfo>

namespace quelmo {

QString localHostName()
{
    // The pretty name the desktop shows, when one was set, else the plain host name.
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        while (!info.atEnd()) {
            const QByteArray line = info.readLine(4096).trimmed();
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            QByteArray value = line.mid(int(sizeof "PRETTY_HOSTNAME=") - 1);
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) && value.endsWith(value[0]))
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return QString::fromUtf8(value);
        }
    }
    return QSysInfo::machineHostName();
}

QString deviceNameFor(const QString& hostName)
{
    return hostName.isEmpty() ? QStringLiteral("Linux computer") : hostName;
}

} // namespace quelmo
