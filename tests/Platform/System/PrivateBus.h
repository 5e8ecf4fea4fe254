#pragma once

#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/prctl.h>

// A bus daemon of the test's own, standing in for the system or session bus so the services on
// it (logind, the notification server, the desktop portal) can be played by the test. Started only where dbus-daemon exists; `address()` is empty otherwise.
class PrivateBus {
public:
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            return;
        // The bus ends with the test even when the test crashes.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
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

private:
    QProcess m_process;
    QString m_address;
};

// Skips the current test function when no bus could be started.
#define QUELMO_REQUIRE_BUS(bus)                                                                     \
    if ((bus).address().isEmpty())                                                                 \
    QSKIP("dbus-daemon is not available to play the bus")
