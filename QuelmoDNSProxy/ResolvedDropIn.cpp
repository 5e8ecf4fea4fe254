#include "ResolvedDropIn.h"

#include "FlushTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quelmo {

QStringList ResolvedDropIn::defaultReloadCommand()
{
    return {QStringLiteral("systemctl"), QStringLiteral("--job-mode=fail"), QStringLiteral("try-reload-or-restart"),
            QStringLiteral("systemd-resolved.service")};
}

ResolvedDropIn::ResolvedDropIn(QString directory, ListenAddress server, QStringList reloadCommand)
    : m_directory(std::move(directory)), m_server(std::move(server)), m_reloadCommand(std::move(reloadCommand))
{
}

QString ResolvedDropIn::path() const
{
    return QDir(m_directory).filePath(QString::fromLatin1(fileName));
}

QByteArray ResolvedDropIn::text(const ListenAddress& server)
{
    QString address = server.address.toString();
    if (server.address.protocol() == QAbstractSocket::IPv6Protocol)
        address = QLatin1Char('[') + address + QLatin1Char(']');
    if (server.port != 53 || server.address.protocol() == QAbstractSocket::IPv6Protocol)
        address += QLatin1Char(':') + QString::number(server.port);
    return "# Placed by quelmo-dnsproxy while it answers the machine's DNS; removed when it stops.\n"
           "[Resolve]\n"
           "DNS=" + address.toLatin1() + "\n"
           // The proxy is the server of every name, ahead of the servers of the links.
           "Domains=~.\n"
           // The proxy does the encryption; resolved talks plain DNS to it over loopback.
           "DNSOverTLS=no\n"
           "DNSSEC=no\n";
}

QCoro::Task<QString> ResolvedDropIn::place()
{
    // Only the last folder is made: without /run/systemd there is no resolved to point.
    if (!QDir().mkdir(m_directory) && !QFileInfo(m_directory).isDir())
        co_return QStringLiteral("Cannot make %1").arg(m_directory);
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly) || file.write(text(m_server)) < 0
        || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther)
        || !file.commit())
        co_return QStringLiteral("Cannot write %1: %2").arg(path(), file.errorString());
    const QString error = co_await reload();
    co_return error;
}

QCoro::Task<QString> ResolvedDropIn::remove()
{
    QFile file(path());
    if (!file.exists())
        co_return QString();
    if (!file.remove())
        co_return QStringLiteral("Cannot remove %1: %2").arg(path(), file.errorString());
    const QString error = co_await reload();
    co_return error;
}

QCoro::Task<QString> ResolvedDropIn::reload()
{
    const SystemToolResult result = co_await runSystemTool(m_reloadCommand);
    if (!result.error.isEmpty())
        co_return result.error;
    if (result.exitCode != 0)
        co_return QStringLiteral("%1 exited with %2").arg(m_reloadCommand.join(QLatin1Char(' '))).arg(result.exitCode);
    co_return QString();
}

} // namespace quelmo
