#pragma once

#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>

// A bus daemon of the test's own, standing in for the system or session bus so the services on
// it (logind, the notification server, the desktop portal) can be played by the test. Started only where dbus-daemon exists; `address()` is empty otherwise.
class PrivateBus {
public:
    // A session bus, or one of `configFile`'s making; services it starts get `environment`.
    explicit PrivateBus(const QString& configFile = {},
                        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        // The bus ends with the test even when the test crashes.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.setProcessEnvironment(environment);
        m_process.start(daemon, {configFile.isEmpty() ? QStringLiteral("--session") : QStringLiteral("--config-file=") + configFile,
                                 QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (m_process.waitForStarted() && m_process.waitForReadyRead(20000))
            m_address = QString::fromLatin1(m_process.readLine().trimmed());
    }
    ~PrivateBus()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Makes it this process's system bus; call before anything opens the system bus.
    void becomeSystemBus() const
    {
        if (!m_address.isEmpty())
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toLatin1());
    }
    // Makes it this process's session bus; call before anything opens the session bus.
    void becomeSessionBus() const
    {
        if (!m_address.isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLatin1());
    }
    const QString& address() const { return m_address; }
    // What the bus and the services it started wrote to standard error so far.
    QByteArray errorOutput()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }

private:
    QProcess m_process;
    QString m_address;
    QByteArray m_errors;
};

// Skips the current test function when no bus could be started.
#define QUELMO_REQUIRE_BUS(bus)                                                                     \
    if ((bus).address().isEmpty())                                                                 \
    QSKIP("dbus-daemon is not available to play the bus")
