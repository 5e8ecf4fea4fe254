#include "CommandServer.h"

#include <QHostAddress>
#include <QWebSocket>

namespace quelmo::standin {

CommandServer::CommandServer(QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("quelmo-standin"), QWebSocketServer::SecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, &CommandServer::onNewConnection);
}

quint16 CommandServer::listen(const QSslConfiguration& tls, quint16 port)
{
    m_server.setSslConfiguration(tls);
    if (!m_server.listen(QHostAddress::LocalHost, port))
        return 0;
    return m_server.serverPort();
}

void CommandServer::onNewConnection()
{
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        const QString deviceId = QString::fromUtf8(socket->request().rawHeader("X-Device-Id")).trimmed().toLower();
        const QString path = socket->requestUrl().path();
        if (deviceId.isEmpty() || (!path.isEmpty() && path != QLatin1String("/"))) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("X-Device-Id is required"));
            socket->deleteLater();
            continue;
        }
        m_sockets.insert(deviceId, socket);
        connect(socket, &QWebSocket::disconnected, this, [this, deviceId, socket] {
            m_sockets.remove(deviceId, socket);
            socket->deleteLater();
        });
    }
}

int CommandServer::flush(const QString& deviceId)
{
    int sent = 0;
    for (QWebSocket* socket : m_sockets.values(deviceId.trimmed().toLower())) {
        socket->sendTextMessage(QStringLiteral("flush_dns"));
        ++sent;
    }
    return sent;
}

QStringList CommandServer::connectedDevices() const
{
    QStringList ids = m_sockets.uniqueKeys();
    ids.sort();
    return ids;
}

} // namespace quelmo::standin
