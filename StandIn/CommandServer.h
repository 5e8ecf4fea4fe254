#pragma once

#include <QMultiHash>
#include <QObject>
#include <QSslConfiguration>
#include <QWebSocketServer>

namespace quelmo::standin {

// The command WebSocket server over TLS: a device connects to "/" with its "X-Device-Id"
// header and receives text commands; `flush` sends "flush_dns" to every socket of a device.
class CommandServer : public QObject {
    Q_OBJECT
public:
    explicit CommandServer(QObject* parent = nullptr);

    // Returns the port, 0 on failure.
    quint16 listen(const QSslConfiguration& tls, quint16 port);
    int flush(const QString& deviceId);
    QStringList connectedDevices() const;

private:
    void onNewConnection();

    QWebSocketServer m_server;
    QMultiHash<QString, QWebSocket*> m_sockets; // by lower-case device id
};

} // namespace quelmo::standin
