#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace quelmo {

// Why a request got no HTTP reply. A caller that must tell "this server cannot be reached" from
// "this one request took too long" reads it instead of the error text.
enum class HttpFailure {
    none,        // an HTTP reply came, whatever its status
    timedOut,    // the request's own limits ran out while its connection delivered or was opening
    unreachable, // no connection could be made: refused, no route, a handshake that failed or never ended
    untrusted,   // the server's certificate is not trusted for its name
    silent,      // the connection fell silent: our bytes unacknowledged, or a PING never answered
    closed,      // the connection was closed or reset under the request
    cancelled,   // the caller cancelled it
    other,
};

// Lets a caller give up one request before its limits run out: `cancel()` ends it at once as
// cancelled and frees what it holds of its connection (its stream, or its place in the queue for
// one), so requests nobody waits for any more hold no others back. Only the multiplexed
// transport frees anything early; elsewhere the request runs to its end.
//
// It also says whose the request is (`share()`), for a fair share of a multiplexed connection's
// streams: when requests wait for a stream, the next one is of whoever has the fewest running
// there, so one who asks many holds back no one else.
class HttpCancel {
public:
    virtual ~HttpCancel() = default;

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        const Handler handler = std::exchange(m_handler, nullptr);
        if (handler)
            handler(std::exchange(m_context, nullptr));
    }
    bool isCancelled() const { return m_cancelled; }

    // Whose the request is: any number, the same for one asker's requests (-1: not known).
    // Asked only when requests wait for a stream, at most once each.
    virtual qint64 share() { return -1; }
    // Told by the transport when the request is queued on its open connection for a stream
    // (until the next write hands it one, or, when all the streams the server allows are taken,
    // behind the requests the connection already carries), and when it gets its stream.
    virtual void waitsForTurn() {}
    virtual void goesOut() {}

    // For the transport: runs once with `context`, when cancelled, unless cleared first (by the
    // same context: a later request may have set its own since).
    using Handler = void (*)(void* context);
    void setHandler(Handler handler, void* context)
    {
        m_handler = handler;
        m_context = context;
    }
    void clearHandler(const void* context)
    {
        if (m_context == context) {
            m_handler = nullptr;
            m_context = nullptr;
        }
    }

private:
    bool m_cancelled = false;
    Handler m_handler = nullptr;
    void* m_context = nullptr;
};

struct HttpResponse {
    int status = 0;                 // 0 = no HTTP reply (transport failure, time-out, cancelled)
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QString errorString;            // transport error text when status == 0
    HttpFailure failure = HttpFailure::none; // when status == 0: why
    bool isSuccess() const { return status >= 200 && status <= 299; }
    // The first header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray& name) const;
};

// An ephemeral session: its own network access manager (HTTP/2 allowed), no cache, no cookies.
// idle = time-out while waiting for the next bytes; total = time-out of the whole request.
//
// A multiplexed session sends its https requests over HTTP/2 connections of its own on this
// thread (see Http2Client), and only those to servers that do not offer HTTP/2 through the
// network access manager.
//
// Requests already running when the session object is destroyed run to their end: only
// invalidateAndCancel() stops them.
class HttpSession : public QObject {
    Q_OBJECT
public:
    // A request may carry its own total time-out (milliseconds, int) in this attribute; it then
    // replaces the session's.
    static constexpr QNetworkRequest::Attribute TotalTimeoutAttribute =
        static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);

    // A request may carry its own time-out without data (milliseconds) in this attribute; it
    // then replaces the session's.
    static constexpr QNetworkRequest::Attribute IdleTimeoutAttribute =
        static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 3);

    HttpSession(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds totalTimeout,
                QObject* parent = nullptr);
    ~HttpSession() override;

    // The process's shared session (60 s idle, 7 days total), made on first use in the thread
    // that first asks for it; use it only from that thread.
    static HttpSession& shared();

    void setMultiplexed(bool multiplexed);
    // Multiplexed connections are watched for silence (Http2Client's `stallTimeout`: bytes of
    // ours unacknowledged and nothing from the server for twice the connection's retransmission
    // time-out, and at least this long) and left for a new one; 0 (the default): not watched.
    void setStallTimeout(std::chrono::milliseconds stall) { m_stallTimeout = stall; }
    // Connections of the multiplexed transport open now (tests).
    int multiplexedConnectionCount() const;

    // Told of each connection that could not be made (refused, unreachable, its TCP or TLS
    // handshake failed), with the name the server's certificate was checked against and the
    // address tried; a request that timed out on a connection still opening or open is not one.
    // Also for requests still running when the session object goes.
    using ConnectFailedHandler = std::function<void(const QString& peerName, const QString& address)>;
    void setConnectFailedHandler(ConnectFailedHandler handler);

    QCoro::Task<HttpResponse> send(QNetworkRequest request, QByteArray verb, QByteArray body = {},
                                   std::shared_ptr<HttpCancel> cancel = {});
    QCoro::Task<HttpResponse> get(QNetworkRequest request);
    QCoro::Task<HttpResponse> post(QNetworkRequest request, QByteArray body);

    // Multiplexed connections sent from an address the routes no longer carry are closed; their
    // requests that got nothing back are sent again on new ones (see Http2Client).
    void leaveMovedConnections();

    // Cancels every running request (their tasks complete with status 0) and refuses new ones.
    void invalidateAndCancel();
    bool isInvalidated() const;

    // Opens connections ahead of use (warm-up); harmless if the host is unreachable.
    void preconnect(const QUrl& url);

    // Extra trusted CAs for every session of the process (tests and the local stand-in). Also
    // added to the process's default TLS configuration, so WebSockets trust them too. Call it at
    // start: a session that already reached a host keeps that connection's trust.
    static void addTrustedCaCertificates(const QList<QSslCertificate>& certificates);
    static bool addTrustedCaFile(const QString& pemPath);
    // The TLS configuration of every connection: the system's roots and the extra CAs.
    static QSslConfiguration tlsConfiguration();

    std::chrono::milliseconds idleTimeout() const { return m_idleTimeout; }
    std::chrono::milliseconds totalTimeout() const { return m_totalTimeout; }

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::chrono::milliseconds m_idleTimeout;
    std::chrono::milliseconds m_totalTimeout;
    std::chrono::milliseconds m_stallTimeout{0};
};

// The hand-built Edge Function request: POST {backendURL}/functions/v1/{name}, with
// "Content-Type: application/json", "apikey: <anonKey>" and "Authorization: Bearer <token>"
// (the access token when given, else the anonymous key); a 60 s total time-out unless the
// caller sets another in HttpSession::TotalTimeoutAttribute.
QNetworkRequest edgeFunctionRequest(const QString& backendURL, const QString& anonKey, const QString& name,
                                    const QString& bearerToken = {});

} // namespace quelmo
