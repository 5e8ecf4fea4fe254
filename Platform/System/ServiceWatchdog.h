#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace quelmo {

// The service manager's watchdog (systemd's WatchdogSec=): "WATCHDOG=1" goes to $NOTIFY_SOCKET
// every third of $WATCHDOG_USEC from a timer of the event loop that answers the daemon's work, so
// a loop that blocks or a process that is stopped falls silent, and the manager kills the
// service, runs its stop guard and starts it again. Nothing happens where no watchdog is set for
// this process (run by hand, tests).
//
// The pings begin with "READY=1": systemd arms a Type=notify service's watchdog at its ready, or
// at its first ping if one comes sooner. A start (loading programs, reading files on a machine
// starved of CPU) is watched by the unit's start time-out alone, never taken for a hang.
class ServiceWatchdog : public QObject {
    Q_OBJECT
public:
    // Reads the three variables and takes them out of the environment, so the tools the daemon
    // runs do not ping for it.
    explicit ServiceWatchdog(QObject* parent = nullptr);

    // A watchdog is set for this process.
    bool isActive() const { return m_interval.count() > 0; }
    // Pinging: since the service said it is ready.
    bool isPinging() const { return m_timer.isActive(); }
    std::chrono::milliseconds pingInterval() const { return std::chrono::milliseconds(m_timer.interval()); }

    // Sends one state datagram ("WATCHDOG=1", "READY=1", ...) to the manager; false when there
    // is no manager to tell or the send failed.
    bool notify(const QByteArray& state) const;

    // "READY=1" once, at the first `ready()`; when none comes within `bound` of this call, then
    // all the same, with `why` as the service's status until the `ready()` that comes later. What
    // waits for the service (boot) is held up no longer than that.
    void readyWithin(std::chrono::milliseconds bound, const QString& why);
    void ready();

private:
    void sayReady();

    std::chrono::milliseconds m_interval {0};
    QByteArray m_socket;
    QTimer m_timer;
    QTimer m_readyBound;
    bool m_ready = false;
    bool m_readyUnsure = false; // told ready by the bound: the status says why
};

} // namespace quelmo
