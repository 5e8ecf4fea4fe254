#pragma once

#include "Logger.h"
#include "TlsConnection.h"
#include "WebSocketFrames.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quelmo {

// Keeps one WebSocket connection to the service's command server, identified by the device
// id, so the service can have this machine flush its DNS caches at once. Reconnects with
// exponential back-off whenever anything goes wrong; the back-off starts again only once a
// channel has stayed open for a while (or on start and restart).
class WebSocketMonitor : public QObject {
    Q_OBJECT
public:
    struct Server {
        QString host;      // TLS name and Host header
        QString address;   // where to connect, without a name lookup
        quint16 port = 443;
    };

    WebSocketMonitor(QString deviceID, Server server, QObject* parent = nullptr);
    ~WebSocketMonitor() override;

    // Run for every text frame that contains "flush_dns".
    std::function<void()> onFlushDNS;

    void start();
    void restart();
    // Inactive at once; the connection is dropped without a close frame.
    void disconnect();
    // Inactive; the connection, if any, gets a close frame (1000) and is then dropped.
    void stop();

    bool isActive() const { return m_active; }
    bool hasConnection() const { return m_connection != nullptr; }
    int reconnectAttempt() const { return m_reconnectAttempt; }
    const QString& deviceID() const { return m_deviceID; }

    // min(2^attempt, 60) seconds.
    static double reconnectDelay(int attempt);
    // How long an open channel must stay up before the back-off starts again from its first
    // delay: a server that accepts the upgrade and drops the connection at once is retried
    // ever more slowly, not every second.
    static constexpr std::chrono::seconds sessionSettleTime{30};
    // Tests shorten the back-off, the settle time and the wait for the upgrade reply, and fix
    // the random bytes.
    void setDelayUnit(std::chrono::milliseconds unit) { m_delayUnit = unit; }
    void setSessionSettleTime(std::chrono::milliseconds time) { m_settleTimer.setInterval(time); }
    void setHandshakeTimeout(std::chrono::milliseconds timeout) { m_handshakeTimer.setInterval(timeout); }
    void setRandomSource(ws::RandomByte random) { m_random = std::move(random); }

    // Pongs are sent only while less than this waits to be written: a server that floods pings
    // and reads nothing gets answers to the latest pings only (as RFC 6455 allows), never an
    // ever-growing queue.
    static constexpr qint64 maxPendingWrite = 4096;
    // What is read from the server in a second at the most. The rest waits in the kernel, where
    // TCP holds the server back: a flood can neither starve the DNS work nor fill memory, and the
    // commands are a few bytes.
    static constexpr qint64 maxReadPerSecond = 64 * 1024;

private:
    void connectToServer();
    void scheduleReconnect();
    void dropConnection();
    void onStateChanged(TlsConnection::State state, const QString& error);
    void onReceived();
    void onClosed(const QString& error);
    void readFrames();
    void sendUpgrade();
    // Ends the connection with a close frame of `status`, then reconnects after the back-off.
    void closeAndReconnect(quint16 status);

    Logger m_log;
    QString m_deviceID;
    Server m_server;
    QPointer<TlsConnection> m_connection;
    bool m_active = false;
    int m_reconnectAttempt = 0;
    static constexpr double maxReconnectDelay = 60;
    std::chrono::milliseconds m_delayUnit{1000};
    QTimer m_reconnectTimer;
    QTimer m_handshakeTimer;
    QTimer m_settleTimer;
    QElapsedTimer m_readWindow;
    qint64 m_readInWindow = 0;
    QTimer m_resumeReading;
    ws::RandomByte m_random = &ws::systemRandomByte;

    bool m_upgraded = false;
    QByteArray m_upgradeReply;
    ws::FrameReader m_frames;
};

} // namespace quelmo
