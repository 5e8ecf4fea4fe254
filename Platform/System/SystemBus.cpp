#include "SystemBus.h"

#include "OffLoop.h"

#include <Logger.h>

#include <QPointer>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("bus"));
    return logger;
}

// A connection of its own, by name: one that failed is dropped and made again, where Qt's default
// system bus would stay the failed one for good.
const QString connectionName = QStringLiteral("quelmo-system-bus");

QCoro::Task<bool> connectOffLoop()
{
    const auto connect = [] {
        const bool connected = QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName).isConnected();
        if (!connected)
            QDBusConnection::disconnectFromBus(connectionName);
        return connected;
    };
    auto connecting = offLoop(connect);
    co_return co_await connecting;
}

} // namespace

SystemBus& SystemBus::instance()
{
    // Never destroyed: a worker may still be waiting on a hung bus when the daemon exits.
    static SystemBus* bus = new SystemBus;
    return *bus;
}

SystemBus::SystemBus(QObject* parent) : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryInterval);
    connect(&m_retry, &QTimer::timeout, this, &SystemBus::attempt);
}

std::optional<QDBusConnection> SystemBus::connection()
{
    if (m_connection && !m_connection->isConnected()) {
        log().notice(QStringLiteral("The system bus connection was lost; connecting again"));
        m_connection.reset();
        QDBusConnection::disconnectFromBus(connectionName);
        ensureConnected();
    }
    return m_connection;
}

void SystemBus::ensureConnected()
{
    if (m_connection || m_connecting || m_retry.isActive())
        return;
    attempt();
}

QCoro::Task<> SystemBus::attempt()
{
    if (m_connecting)
        co_return;
    m_connecting = true;
    const bool made = co_await connectOffLoop();
    m_connecting = false;
    if (!made) {
        m_retry.start();
        co_return;
    }
    m_connection = QDBusConnection(connectionName);
    log().info(QStringLiteral("Connected to the system bus"));
    emit connected();
}

} // namespace quelmo
