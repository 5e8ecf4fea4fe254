#include "WebSocketMonitor.h"

#include <cmath>

namespace quelmo {

namespace {
// The server's upgrade reply is a few header lines; anything longer is not one.
constexpr qsizetype maxUpgradeReply = 16 * 1024;
} // namespace

WebSocketMonitor::WebSocketMonitor(QString deviceID, Server server, QObject* parent)
    : QObject(parent)
    , m_log(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("websocket"))
    , m_deviceID(std::move(deviceID))
    , m_server(std::move(server))
{
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &WebSocketMonitor::connectToServer);
    // A server that takes the upgrade and never answers must not hold the channel for good.
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(std::chrono::seconds(10));
    connect(&m_handshakeTimer, &QTimer::timeout, this, [this] {
        if (!m_active || !m_connection || m_upgraded)
            return;
        m_log.error(QStringLiteral("WS: Upgrade read error: %1")
                        .arg(QStringLiteral("no reply within %1 ms").arg(m_handshakeTimer.interval())));
        scheduleReconnect();
    });
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(sessionSettleTime);
    connect(&m_settleTimer, &QTimer::timeout, this, [this] {
        if (m_active && m_connection && m_upgraded)
            m_reconnectAttempt = 0;
    });
    m_resumeReading.setSingleShot(true);
    connect(&m_resumeReading, &QTimer::timeout, this, &WebSocketMonitor::onReceived);
}

WebSocketMonitor::~WebSocketMonitor()
{
    m_active = false;
    dropConnection();
}

double WebSocketMonitor::reconnectDelay(int attempt)
{
    return std::min(std::pow(2.0, attempt), maxReconnectDelay);
}

void WebSocketMonitor::start()
{
    if (m_active)
        return;
    m_active = true;
    m_reconnectAttempt = 0;
    connectToServer();
}

void WebSocketMonitor::restart()
{
    if (m_active)
        dropConnection();
    else
        m_active = true;
    m_reconnectAttempt = 0;
    connectToServer();
}

void WebSocketMonitor::disconnect()
{
    m_active = false;
    dropConnection();
}

void WebSocketMonitor::stop()
{
    m_active = false;
    if (!m_connection)
        return;
    TlsConnection* connection = m_connection;
    m_connection = nullptr;
    QObject::disconnect(connection, nullptr, this, nullptr);
    connection->sendThenClose(ws::closeFrame(ws::randomMask(m_random)));
}

void WebSocketMonitor::dropConnection()
{
    m_handshakeTimer.stop();
    m_settleTimer.stop();
    if (!m_connection)
        return;
    m_connection->cancel();
    if (m_connection) {
        QObject::disconnect(m_connection, nullptr, this, nullptr);
        m_connection->deleteLater();
        m_connection = nullptr;
    }
}

void WebSocketMonitor::connectToServer()
{
    if (!m_active)
        return;
    m_log.notice(QStringLiteral("WS: Connecting (attempt %1) deviceID=%2").arg(m_reconnectAttempt).arg(logTag(m_deviceID)));
    auto* connection = new TlsConnection({m_server.address, m_server.port, m_server.host}, this);
    dropConnection();
    m_connection = connection;
    m_upgraded = false;
    m_upgradeReply.clear();
    m_frames.reset();
    // Events of a connection that was replaced meanwhile are not ours any more.
    connect(connection, &TlsConnection::stateChanged, this, [this, connection](auto state, const QString& error) {
        if (connection == m_connection)
            onStateChanged(state, error);
    });
    connect(connection, &TlsConnection::received, this, [this, connection] {
        if (connection == m_connection)
            onReceived();
    });
    connect(connection, &TlsConnection::closed, this, [this, connection](const QString& error) {
        if (connection == m_connection)
            onClosed(error);
    });
    connection->start();
}

void WebSocketMonitor::onStateChanged(TlsConnection::State state, const QString& error)
{
    switch (state) {
    case TlsConnection::State::Preparing:
        m_log.notice(QStringLiteral("WS: Preparing..."));
        break;
    case TlsConnection::State::Ready:
        // The back-off is not reset here: a server that takes the handshake and then fails
        // would be retried every second.
        m_log.notice(QStringLiteral("WS: TLS connected, sending upgrade"));
        sendUpgrade();
        break;
    case TlsConnection::State::Failed:
        m_log.error(QStringLiteral("WS: Failed: %1").arg(error));
        scheduleReconnect();
        break;
    case TlsConnection::State::Cancelled:
        m_log.notice(QStringLiteral("WS: Cancelled"));
        break;
    case TlsConnection::State::Setup:
        break;
    }
}

void WebSocketMonitor::sendUpgrade()
{
    if (!m_active || !m_connection)
        return;
    const QByteArray request = ws::upgradeRequest(m_server.host, ws::randomKey(m_random), m_deviceID);
    QString error;
    if (!m_connection->send(request, &error)) {
        m_log.error(QStringLiteral("WS: Upgrade send error: %1").arg(error));
        scheduleReconnect();
        return;
    }
    m_handshakeTimer.start();
}

void WebSocketMonitor::onReceived()
{
    if (!m_active || !m_connection || m_resumeReading.isActive())
        return;
    if (!m_readWindow.isValid() || m_readWindow.elapsed() >= 1000) {
        m_readWindow.start();
        m_readInWindow = 0;
    }
    const QByteArray bytes = m_connection->read(maxReadPerSecond - m_readInWindow);
    m_readInWindow += bytes.size();
    if (m_readInWindow >= maxReadPerSecond)
        m_resumeReading.start(std::max<qint64>(0, 1000 - m_readWindow.elapsed()));
    if (m_upgraded) {
        m_frames.append(bytes);
        readFrames();
        return;
    }
    m_upgradeReply += bytes;
    const ws::UpgradeReply reply = ws::readUpgradeReply(m_upgradeReply);
    if (reply.status == ws::UpgradeReply::Incomplete && m_upgradeReply.size() <= maxUpgradeReply)
        return;
    if (reply.status != ws::UpgradeReply::Accepted) {
        const QString line = reply.statusLine.isNull() ? QString::fromUtf8(m_upgradeReply) : reply.statusLine;
        m_log.error(QStringLiteral("WS: Upgrade rejected: %1").arg(line));
        scheduleReconnect();
        return;
    }
    m_log.notice(QStringLiteral("WS: Upgrade successful — WebSocket open"));
    m_handshakeTimer.stop();
    m_settleTimer.start();
    m_upgraded = true;
    // Frames may have come in the same read as the reply.
    m_frames.append(QByteArrayView(m_upgradeReply).sliced(reply.headerEnd));
    m_upgradeReply.clear();
    readFrames();
}

void WebSocketMonitor::readFrames()
{
    const QPointer<TlsConnection> connection = m_connection;
    while (m_active && connection && connection == m_connection) {
        const auto frame = m_frames.next();
        if (!frame)
            break;
        switch (frame->opcode) {
        case ws::Ping:
            if (connection->bytesToWrite() < maxPendingWrite)
                connection->send(ws::pongFrame(frame->payload, ws::randomMask(m_random)));
            break;
        case ws::Close:
            m_log.notice(QStringLiteral("WS: Server sent close frame"));
            closeAndReconnect(ws::closeStatus(frame->payload));
            return;
        case ws::Text:
            if (const auto text = ws::textOf(*frame)) {
                m_log.limited(LogLevel::Notice, QStringLiteral("WS: Received text: %1"), *text);
                if (text->contains(QLatin1String("flush_dns")) && onFlushDNS)
                    onFlushDNS();
            }
            break;
        default:
            break;
        }
    }
    if (m_frames.failed() && connection && connection == m_connection) {
        m_log.error(QStringLiteral("WS: Frame read error: %1").arg(m_frames.failureReason()));
        closeAndReconnect(m_frames.failure());
    }
}

void WebSocketMonitor::closeAndReconnect(quint16 status)
{
    if (m_connection) {
        TlsConnection* connection = m_connection;
        m_connection = nullptr;
        QObject::disconnect(connection, nullptr, this, nullptr);
        connection->sendThenClose(ws::closeFrame(ws::randomMask(m_random), status));
    }
    scheduleReconnect();
}

void WebSocketMonitor::onClosed(const QString& error)
{
    if (!m_active)
        return;
    if (!m_upgraded) {
        if (!error.isEmpty())
            m_log.error(QStringLiteral("WS: Upgrade read error: %1").arg(error));
        else
            m_log.error(QStringLiteral("WS: Upgrade response empty"));
    } else if (!error.isEmpty()) {
        m_log.error(QStringLiteral("WS: Frame read error: %1").arg(error));
    } else {
        m_log.notice(QStringLiteral("WS: Connection closed by server"));
    }
    scheduleReconnect();
}

void WebSocketMonitor::scheduleReconnect()
{
    if (!m_active)
        return;
    dropConnection();
    const double delay = reconnectDelay(m_reconnectAttempt);
    ++m_reconnectAttempt;
    m_log.notice(QStringLiteral("WS: Reconnecting in %1 seconds").arg(delay, 0, 'f', 0));
    m_reconnectTimer.start(std::chrono::milliseconds(qint64(delay * double(m_delayUnit.count()))));
}

} // namespace quelmo
