#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

namespace quelmo {

// The system bus for the daemons, connected away from the event loop. Connecting has no time-out
// of its own that a start could wait out: with dbus-daemon hung, the bus's greeting takes up to
// 25 s, or never comes, and QDBusConnection::systemBus() holds its caller all that time. So what
// needs the bus (logind's console user, PrepareForSleep) asks `connection()`, which never waits,
// and follows `connected`; a daemon places its protection without it meanwhile.
//
// The connection is made on a worker thread (it then lives, like every Qt bus connection, in Qt's
// bus thread; its signals reach their receivers in their own threads); a failed attempt is tried
// again after `retryInterval`, and a connection the bus dropped is made again.
class SystemBus : public QObject {
    Q_OBJECT
public:
    static SystemBus& instance();

    // The connection while it is connected; none before (or while the bus is away).
    std::optional<QDBusConnection> connection();
    // Connects unless connected or connecting.
    void ensureConnected();

    static constexpr std::chrono::seconds retryInterval {2};

signals:
    // A new connection is there: subscribe and ask again.
    void connected();

private:
    explicit SystemBus(QObject* parent = nullptr);
    QCoro::Task<> attempt();

    std::optional<QDBusConnection> m_connection;
    bool m_connecting = false;
    QTimer m_retry;
};

} // namespace quelmo
