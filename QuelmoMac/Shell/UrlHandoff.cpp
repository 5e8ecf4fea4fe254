#include "UrlHandoff.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace quelmo {
namespace {

constexpr char ack = '\x06';

} // namespace

UrlHandoff::UrlHandoff(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

UrlHandoff::~UrlHandoff() = default;

QString UrlHandoff::defaultSocketPath()
{
    // The runtime folder is private to the user (0700), so only the user's processes reach it.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("quelmo-app.socket"));
}

std::optional<QUrl> UrlHandoff::urlArgument(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(QLatin1String("quelmo-mac:"), Qt::CaseInsensitive))
            continue;
        const QUrl url(arguments[i], QUrl::StrictMode);
        if (url.isValid())
            return url;
    }
    return std::nullopt;
}

bool UrlHandoff::sendToRunningInstance(const QUrl& url, const QString& socketPath, int timeoutMs)
{
    const QByteArray encoded = url.toEncoded();
    return !encoded.isEmpty() && sendLine(encoded, socketPath, timeoutMs);
}

bool UrlHandoff::activateRunningInstance(const QString& socketPath, int timeoutMs)
{
    return sendLine({}, socketPath, timeoutMs);
}

bool UrlHandoff::sendLine(const QByteArray& line, const QString& socketPath, int timeoutMs)
{
    const QByteArray payload = line + '\n';
    if (payload.size() > maxUrlLength)
        return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(payload);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    while (socket.bytesAvailable() == 0) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.read(1) == QByteArray(1, ack);
}

bool UrlHandoff::listen()
{
    if (m_server)
        return m_server->isListening();
    // Another process answering on the socket is the running application.
    QLocalSocket probe;
    probe.connectToServer(m_socketPath);
    if (probe.waitForConnected(500))
        return false;
    // What is left is a socket file of a process that died, or nothing.
    QLocalServer::removeServer(m_socketPath);
    auto* server = new QLocalServer(this);
    if (!server->listen(m_socketPath)) {
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &UrlHandoff::acceptConnections);
    return true;
}

bool UrlHandoff::isListening() const
{
    return m_server && m_server->isListening();
}

void UrlHandoff::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > maxUrlLength)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(maxUrlLength).trimmed();
            socket->write(QByteArray(1, ack));
            socket->flush();
            socket->disconnectFromServer();
            if (line.isEmpty()) {
                emit activationRequested();
                return;
            }
            const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
            if (url.isValid())
                emit urlReceived(url);
        });
    }
}

} // namespace quelmo
