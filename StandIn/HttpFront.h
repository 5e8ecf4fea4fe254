#pragma once

#include "Json.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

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

// An HTTP/1.1 server (TLS when set up) whose every request goes to one handler; the services do
// their own routing so that nothing answers that they did not ask for.
class HttpFront : public QAbstractHttpServer {
    Q_OBJECT
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    explicit HttpFront(Handler handler, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Handler m_handler;
};

} // namespace quelmo::standin
