#include "StandInProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <csignal>
#include <sys/prctl.h>

namespace quelmo::test {

QString StandInProcess::programPath() { return QStringLiteral(QUELMO_STANDIN_PROGRAM); }

StandInProcess::StandInProcess(const QStringList& extraArguments)
{
    if (!m_dataDir.isValid()) {
        m_error = QStringLiteral("cannot make a temporary folder");
        return;
    }
    m_process.setProgram(programPath());
    m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                                       m_dataDir.path()}
                           + extraArguments);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test killed by its time-out must not leave the stand-in behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(QIODevice::ReadOnly);
    if (!m_process.waitForStarted(30000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(programPath(), m_process.errorString());
        return;
    }
    // Generous for a loaded CI machine; it is ready in well under a second normally.
    const QDeadlineTimer deadline(60000);
    QByteArray pending;
    while (!m_ready && !deadline.hasExpired()) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            if (m_process.state() == QProcess::NotRunning)
                break;
            continue;
        }
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line == QLatin1String("READY")) {
                m_ready = true;
                break;
            }
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq > 0)
                m_values.insert(line.left(eq), line.mid(eq + 1));
        }
    }
    if (!m_ready)
        m_error = m_process.state() == QProcess::NotRunning
            ? QStringLiteral("quelmo-standin exited with code %1").arg(m_process.exitCode())
            : QStringLiteral("quelmo-standin did not print READY in time");
}

StandInProcess::~StandInProcess() { stop(); }

int StandInProcess::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    return m_process.exitCode();
}

QByteArray StandInProcess::configText() const
{
    const QList<std::pair<const char*, QString>> lines = {
        {"backendURL", backendURL()},
        {"anonKey", anonKey()},
        {"filteringResolverBaseURL", dohURL()},
        {"webSocketHost", wsHost()},
        {"webSocketAddress", wsAddress()},
        {"webSocketPort", QString::number(wsPort())},
        {"webURL", webURL()},
        {"faviconBaseURL", faviconURL()},
        {"caFile", caFile()},
    };
    QByteArray text;
    for (const auto& [key, value] : lines)
        text += QByteArray(key) + '=' + value.toUtf8() + '\n';
    return text;
}

QString StandInProcess::writeConfigFile(const QString& path) const
{
    const QString target = path.isEmpty() ? QDir(m_dataDir.path()).filePath(QStringLiteral("quelmo.conf")) : path;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(configText());
    return file.commit() ? target : QString();
}

} // namespace quelmo::test
