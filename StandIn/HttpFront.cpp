#include "HttpFront.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo::standin {

// Watches one connection from its opening: the time its request takes and the request's size.
class ConnectionGuard : public QObject {
public:
    ConnectionGuard(HttpFront& front, QTcpSocket* socket)
        : QObject(socket)
        , m_front(&front)
        , m_socket(socket)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_socket->abort(); });
        // Connected before the HTTP parser's own slot, so a request is measured before it is read.
        connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        restart();
    }
    ~ConnectionGuard() override
    {
        if (m_front)
            m_front->forget(this);
    }

    QTcpSocket* socket() const { return m_socket; }
    bool rejected() const { return m_rejected; }
    // Whether `webSocket` was upgraded from this guard's connection.
    bool carries(const QWebSocket& webSocket) const
    {
        return m_socket->peerPort() == webSocket.peerPort() && m_socket->peerAddress() == webSocket.peerAddress();
    }
    void detach() { m_front = nullptr; }

    // A request was answered: the next one starts now.
    void restart()
    {
        m_requestBytes = 0;
        m_head.clear();
        m_headDone = false;
        m_timer.start(m_front->requestTimeout());
    }

private:
    void onReadyRead()
    {
        if (m_rejected) {
            m_socket->readAll(); // the rest of a refused request goes nowhere
            return;
        }
        const qint64 fresh = m_socket->bytesAvailable();
        if (fresh <= 0)
            return;
        if (!m_headDone) {
            m_head += m_socket->peek(qMin<qint64>(fresh, HttpFront::maxHeadBytes + 4 - m_head.size()));
            const qsizetype end = m_head.indexOf("\r\n\r\n");
            if (end >= 0) {
                m_headDone = true;
                const QByteArray head = m_head.left(end);
                m_head = QByteArray();
                if (contentLength(head) > HttpFront::maxBodyBytes)
                    return reject();
            } else if (m_head.size() > HttpFront::maxHeadBytes) {
                return reject();
            }
        }
        m_requestBytes += fresh;
        if (m_requestBytes > HttpFront::maxBodyBytes + HttpFront::maxHeadBytes)
            reject();
    }

    static std::optional<QByteArray> headerValue(const QByteArray& head, const QByteArray& name)
    {
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return std::nullopt;
    }

    static qint64 contentLength(const QByteArray& head)
    {
        bool ok = false;
        const qint64 length = headerValue(head, "Content-Length").value_or(QByteArray()).toLongLong(&ok);
        return ok ? length : 0;
    }

    // 413, then the rest of the request is read and dropped until the client closes or the
    // time-out ends it. Closing at once would reset the connection under a client still sending
    // and lose the answer.
    void reject()
    {
        m_rejected = true;
        m_head = QByteArray();
        // The HTTP parser sees nothing more of this connection.
        QObject::disconnect(m_socket, &QTcpSocket::readyRead, m_front, nullptr);
        if (m_socket->isTransactionStarted())
            m_socket->commitTransaction();
        m_socket->readAll();
        const QByteArray body = "{\"message\":\"Request body larger than "
            + QByteArray::number(HttpFront::maxBodyBytes) + " bytes\"}";
        m_socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "Connection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        auto closeWriting = [this] {
            if (m_socket->bytesToWrite() > 0)
                return;
            if (qobject_cast<QSslSocket*>(m_socket))
                m_socket->disconnectFromHost();
            else
                ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
        };
        connect(m_socket, &QTcpSocket::bytesWritten, this, closeWriting);
        m_socket->flush();
        closeWriting();
    }

    HttpFront* m_front;
    QTcpSocket* m_socket;
    QTimer m_timer;
    qint64 m_requestBytes = 0;
    QByteArray m_head;
    bool m_headDone = false;
    bool m_rejected = false;
};

namespace {

// Takes the connections off its listening socket itself and hands them to the HTTP server. Qt's
// own accept loop can take running out of descriptors for a passing condition and retry at once,
// forever; this one stops listening then, frees a descriptor or waits a little, and goes on.
// Every connection is put under the front's guard at its accept, before the HTTP parser (or the
// TLS handshake) sees it.
class Listener : public QTcpServer {
public:
    Listener(HttpFront* front, std::optional<QSslConfiguration> tls)
        : QTcpServer(front)
        , m_front(front)
        , m_tls(std::move(tls))
    {
    }

    bool start(const QHostAddress& address, quint16 port)
    {
        if (!listen(address, port))
            return false;
        pauseAccepting(); // Qt's notifier stays off: the one below reads the socket
        m_notifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { acceptAll(); });
        m_retry.setSingleShot(true);
        m_retry.setInterval(100);
        connect(&m_retry, &QTimer::timeout, m_notifier, [this] { m_notifier->setEnabled(true); });
        return true;
    }

    bool hasPendingConnections() const override { return !m_ready.isEmpty(); }
    QTcpSocket* nextPendingConnection() override { return m_ready.isEmpty() ? nullptr : m_ready.takeFirst(); }

private:
    void acceptAll()
    {
        for (;;) {
            const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0) {
                take(descriptor);
                continue;
            }
            switch (errno) {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors (or memory), which Linux says before it looks for a
                // connection: only one that waits needs room made, then it is taken.
                if (!connectionWaits())
                    return;
                m_notifier->setEnabled(false);
                if (m_front->closeLongestWaiting())
                    m_notifier->setEnabled(true);
                else
                    m_retry.start();
                return;
            case EINTR:
            case ECONNABORTED:
            case EPERM:
            case EPROTO:
            case ENOPROTOOPT:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH:
            case ENONET:
                continue; // that connection failed before it was taken; the next may be fine
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
                return;
            default:
                // The listening socket itself is broken: retrying would only repeat it.
                qWarning("accept on port %u failed: %s", unsigned(serverPort()), strerror(errno));
                m_notifier->setEnabled(false);
                return;
            }
        }
    }

    bool connectionWaits() const
    {
        pollfd listening{int(socketDescriptor()), POLLIN, 0};
        return ::poll(&listening, 1, 0) == 1 && (listening.revents & POLLIN);
    }

    void take(int descriptor)
    {
        QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(descriptor);
            return;
        }
        m_front->watch(socket);
        auto* tls = qobject_cast<QSslSocket*>(socket);
        if (!tls)
            return handOver(socket);
        // Handed over once encrypted; until then a failed handshake is ours to clean up.
        tls->setSslConfiguration(*m_tls);
        const QList<QMetaObject::Connection> cleanup{
            connect(tls, &QAbstractSocket::disconnected, tls, &QObject::deleteLater),
            connect(tls, &QAbstractSocket::errorOccurred, tls, &QObject::deleteLater)};
        connect(tls, &QSslSocket::encrypted, this, [this, tls, cleanup] {
            for (const QMetaObject::Connection& connection : cleanup)
                disconnect(connection);
            handOver(tls);
        });
        tls->startServerEncryption();
    }

    void handOver(QTcpSocket* socket)
    {
        m_ready.append(socket);
        // The HTTP server takes new connections on this signal, which only QTcpServer may emit
        // by name.
        static const QMetaMethod available = QMetaMethod::fromSignal(&QTcpServer::pendingConnectionAvailable);
        available.invoke(this, Qt::DirectConnection);
    }

    HttpFront* m_front;
    std::optional<QSslConfiguration> m_tls;
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_retry;
    QList<QTcpSocket*> m_ready;
};

QByteArray methodName(QHttpServerRequest::Method method)
{
    switch (method) {
    case QHttpServerRequest::Method::Get: return "GET";
    case QHttpServerRequest::Method::Put: return "PUT";
    case QHttpServerRequest::Method::Delete: return "DELETE";
    case QHttpServerRequest::Method::Post: return "POST";
    case QHttpServerRequest::Method::Head: return "HEAD";
    case QHttpServerRequest::Method::Options: return "OPTIONS";
    case QHttpServerRequest::Method::Patch: return "PATCH";
    default: return "UNKNOWN";
    }
}

QString decodeComponent(const QString& encoded)
{
    return QUrl::fromPercentEncoding(encoded.toUtf8());
}

HttpReply message(int status, const char* text)
{
    Json body = Json::object();
    body["message"] = text;
    return HttpReply::json(status, body);
}

bool hasToken(const QByteArray& list, const QByteArray& token)
{
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QList<QPair<QString, QString>> HttpRequest::queryItems() const
{
    QList<QPair<QString, QString>> items;
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return items;
    for (const QString& part : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        if (eq < 0)
            items.append({decodeComponent(part), QString()});
        else
            items.append({decodeComponent(part.left(eq)), decodeComponent(part.mid(eq + 1))});
    }
    return items;
}

QString HttpRequest::queryValue(const QString& key) const
{
    for (const auto& [k, v] : queryItems()) {
        if (k == key)
            return v;
    }
    return {};
}

bool HttpRequest::hasQueryItem(const QString& key) const
{
    for (const auto& item : queryItems()) {
        if (item.first == key)
            return true;
    }
    return false;
}

QByteArray HttpRequest::bearerToken() const
{
    const QByteArray value = header("Authorization").trimmed();
    if (value.size() > 7 && value.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0)
        return value.mid(7).trimmed();
    return {};
}

HttpReply HttpReply::json(int status, const Json& value)
{
    HttpReply reply;
    reply.status = status;
    reply.body = dumpJson(value);
    return reply;
}

HttpReply HttpReply::empty(int status)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType.clear();
    return reply;
}

HttpReply HttpReply::bytes(int status, QByteArray body, QByteArray contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

HttpFront::HttpFront(Handler handler, QObject* parent)
    : QAbstractHttpServer(parent)
    , m_handler(std::move(handler))
{
    // Always connected: Qt hands a handshake over only when someone listens, and otherwise
    // drops the connection without an answer.
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &HttpFront::takeWebSockets);
}

HttpFront::~HttpFront()
{
    for (ConnectionGuard* guard : std::as_const(m_guards))
        guard->detach();
}

quint16 HttpFront::listen(const QHostAddress& address, quint16 port)
{
    auto* listener = new Listener(this, m_tls);
    if (!listener->start(address, port)) {
        delete listener;
        return 0;
    }
    bind(listener);
    return listener->serverPort();
}

void HttpFront::watch(QTcpSocket* socket)
{
    if (!guardOf(socket))
        m_guards.append(new ConnectionGuard(*this, socket));
}

ConnectionGuard* HttpFront::guardOf(const QTcpSocket* socket) const
{
    for (ConnectionGuard* guard : m_guards) {
        if (guard->socket() == socket)
            return guard;
    }
    return nullptr;
}

void HttpFront::forget(ConnectionGuard* guard)
{
    m_guards.removeOne(guard);
}

bool HttpFront::closeLongestWaiting()
{
    while (!m_guards.isEmpty()) {
        QTcpSocket* oldest = m_guards.takeFirst()->socket();
        if (oldest->state() == QAbstractSocket::UnconnectedState)
            continue; // already closed, its descriptor with it
        oldest->abort();
        return true;
    }
    return false;
}

void HttpFront::setWebSocketEndpoint(const QString& path, WebSocketHandler accept)
{
    m_webSocketPath = path;
    m_acceptWebSocket = std::move(accept);
}

std::optional<HttpReply> HttpFront::refuseUpgrade(const QHttpServerRequest& request) const
{
    if (m_webSocketPath.isEmpty() || request.url().path() != m_webSocketPath)
        return message(404, "Not a WebSocket endpoint");
    // What the WebSocket server needs to complete the handshake; short of it, it would close the
    // connection without a word.
    const auto key = QByteArray::fromBase64Encoding(request.value("Sec-WebSocket-Key"),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    const bool complete = request.method() == QHttpServerRequest::Method::Get
        && hasToken(request.value("Connection"), "upgrade") && key && key.decoded.size() == 16
        && request.value("Sec-WebSocket-Version").trimmed() == "13" && !request.value("Host").isEmpty();
    if (!complete)
        return message(400, "Invalid WebSocket handshake");
    return std::nullopt;
}

void HttpFront::takeWebSockets()
{
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> webSocket = nextPendingWebSocketConnection();
        // The handshake is done: from here on the socket's service watches it.
        const auto guard = std::find_if(m_guards.cbegin(), m_guards.cend(),
                                        [&](const ConnectionGuard* g) { return g->carries(*webSocket); });
        if (guard != m_guards.cend())
            delete *guard;
        if (m_acceptWebSocket)
            m_acceptWebSocket(std::move(webSocket));
    }
}

void HttpFront::respond(const QHttpServerRequest& request, QTcpSocket* socket, const HttpReply& reply, bool close)
{
    {
        QHttpServerResponder responder = makeResponder(request, socket);
        responder.writeStatusLine(QHttpServerResponder::StatusCode(reply.status));
        if (!reply.contentType.isEmpty())
            responder.writeHeader("Content-Type", reply.contentType);
        for (const auto& [key, value] : reply.headers)
            responder.writeHeader(key, value);
        if (close)
            responder.writeHeader("Connection", "close");
        responder.writeHeader("Content-Length", QByteArray::number(reply.body.size()));
        responder.writeBody(request.method() == QHttpServerRequest::Method::Head ? QByteArray() : reply.body);
    }
    if (close)
        socket->disconnectFromHost();
}

bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    ConnectionGuard* guard = guardOf(socket);
    if (guard && guard->rejected())
        return true;
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) {
        if (const auto refusal = refuseUpgrade(request)) {
            m_refusedUpgrade = socket;
            respond(request, socket, *refusal, true);
            return false;
        }
        // Handled when nothing is written: Qt then completes the handshake and announces the
        // socket through newWebSocketConnection(). The guard stays until then.
        return true;
    }
    HttpRequest req;
    req.method = methodName(request.method());
    req.url = request.url();
    req.path = req.url.path();
    req.body = request.body();
    req.peer = request.remoteAddress();
    req.headers = request.headers();

    respond(request, socket, m_handler(req));
    if (guard) {
        guard->restart();
        // Its wait starts again: the last to be closed for room.
        m_guards.removeOne(guard);
        m_guards.append(guard);
    }
    return true;
}

void HttpFront::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (socket == m_refusedUpgrade) {
        m_refusedUpgrade = nullptr; // answered already, and closing
        return;
    }
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.write(QHttpServerResponder::StatusCode::NotFound);
}

} // namespace quelmo::standin
