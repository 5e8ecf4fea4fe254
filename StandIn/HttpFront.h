#pragma once

#include "Json.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelmo::standin {

// One HTTP request as the services see it: plain values, headers looked up case-insensitively.
struct HttpRequest {
    QByteArray method;
    QUrl url;
    QString path;
    QByteArray body;
    QHostAddress peer;
    QList<QPair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray& name) const;
    // A query item, percent-decoded; '+' stays '+' as PostgREST reads it.
    QString queryValue(const QString& key) const;
    bool hasQueryItem(const QString& key) const;
    // Every query item in order, decoded (repeated keys kept).
    QList<QPair<QString, QString>> queryItems() const;
    // The token of "Authorization: Bearer <token>", empty when absent.
    QByteArray bearerToken() const;
};

struct HttpReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8";
    QList<QPair<QByteArray, QByteArray>> headers;

    static HttpReply json(int status, const Json& value);
    static HttpReply empty(int status);
    static HttpReply bytes(int status, QByteArray body, QByteArray contentType);
};

class ConnectionGuard;

// An HTTP/1.1 server (TLS when set up) whose every request goes to one handler; the services do
// their own routing so that nothing answers that they did not ask for.
//
// Each connection must send a whole request within the request time-out (counted from its
// opening and again from the end of each request), else it is closed; a WebSocket upgrade stays
// under that count until its handshake has completed. A request larger than maxRequestBytes gets
// 413 before any handler sees it, and the rest of it is read and dropped. A request asking for a
// WebSocket anywhere but the one endpoint set (if any) is answered 404, one whose handshake would
// fail 400, and either is closed. When no descriptor is left for a new connection, the connection
// that has waited longest for its request (or its handshake) is closed to make room (with none to
// close, accepting waits a moment rather than retrying at once).
class HttpFront : public QAbstractHttpServer {
    Q_OBJECT
public:
    static constexpr qsizetype maxBodyBytes = 1024 * 1024;
    // The request line and headers come on top of the body.
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds defaultRequestTimeout{30000};

    using Handler = std::function<HttpReply(const HttpRequest&)>;
    using WebSocketHandler = std::function<void(std::unique_ptr<QWebSocket>)>;
    explicit HttpFront(Handler handler, QObject* parent = nullptr);
    ~HttpFront() override;

    // In place of QAbstractHttpServer's: the same, over a server that guards each connection.
    // Returns the port, 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);
    void sslSetup(const QSslConfiguration& tls) { m_tls = tls; }
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }
    std::chrono::milliseconds requestTimeout() const { return m_requestTimeout; }
    // The one path that upgrades to a WebSocket; each socket whose handshake completed goes to
    // `accept`. Without it no request upgrades.
    void setWebSocketEndpoint(const QString& path, WebSocketHandler accept);
    // Puts a new connection under the time-out and size limit (once); the listening servers call it.
    void watch(QTcpSocket* socket);
    // For a listening server out of descriptors: closes the connection that has waited longest
    // for its request. False when there is none.
    bool closeLongestWaiting();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    friend class ConnectionGuard;
    ConnectionGuard* guardOf(const QTcpSocket* socket) const;
    void forget(ConnectionGuard* guard);
    // What an upgrade request is answered instead of its handshake, nothing when it may go on.
    std::optional<HttpReply> refuseUpgrade(const QHttpServerRequest& request) const;
    void respond(const QHttpServerRequest& request, QTcpSocket* socket, const HttpReply& reply, bool close = false);
    void takeWebSockets();

    Handler m_handler;
    QString m_webSocketPath;
    WebSocketHandler m_acceptWebSocket;
    // The connection last answered in place of its upgrade: Qt then asks for its missing
    // handler, which must not answer a second time.
    QPointer<QTcpSocket> m_refusedUpgrade;
    std::optional<QSslConfiguration> m_tls;
    std::chrono::milliseconds m_requestTimeout = defaultRequestTimeout;
    QList<ConnectionGuard*> m_guards; // oldest wait first
};

} // namespace quelmo::standin
