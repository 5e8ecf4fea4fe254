#pragma once

#include "HttpSession.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quelmo {

// HTTP/2 over TLS on the calling thread's event loop: one multiplexed connection per server
// (address, port and TLS name), so a request costs a stream, not a connection, and no hop to
// another thread. Made for many small exchanges (DNS over HTTPS): a reply body is bounded.
//
// TLS is OpenSSL's, driven on the same loop (TlsStream): the system's roots and the process's
// extra CAs, the certificate checked against the TLS name, ALPN. A server that does not choose
// "h2" is remembered and its requests come back `notOffered`, unsent, for an HTTP/1.1
// transport to carry. After a GOAWAY or a close, the next request opens a new connection. A
// request the server returned unread (past a GOAWAY's last stream, refused over a stream limit
// it had not told yet, or still waiting for a stream) goes to it as it is, as often as that
// happens within its `totalTimeout`; one the server may have started (refused, or lost with its
// connection before any reply) is sent once more, anything else fails. A connection that fell
// silent (see `stallTimeout`) is closed that way too, once a new one to the server got through,
// and each of its requests without a reply goes to the new one.
//
// A request's clock without data (`idleTimeout`) runs from when the server could have it: when
// its kernel acknowledged the request's bytes (over a slow link those written before it take
// their time; while they move, its clock waits), and it starts again whenever the server sends
// anything. A request waiting for its connection to open, or for a stream the server allows, is
// ended only by the connection's failure or by its `totalTimeout`, counted from the ask (and
// kept when it is sent again); a connection opened for a request moved off another gets its
// whole opening time.
// A request's time-outs end that request, not its connection: one still opening (TCP and TLS
// handshakes, as long as `openTimeout` allows) or one the server still answers carries the next
// requests. A time-out without data sends a PING: a connection whose server does not acknowledge
// it within a few round trips (its kernel may acknowledge every byte, as a hung server's or a
// balancer's that lost its backend does) is closed, and its requests that got no reply are sent
// again on a new one. A DNS query is safe to ask twice, which HTTP/2 does not promise of a POST
// the server may have started on; this client is made for such requests. What each connection
// learns of its path (silence, acknowledgements, the PING, the connection opened beside it) is
// its PathWatch's.
class Http2Client : public QObject {
public:
    using Clock = std::chrono::steady_clock;

    struct Request {
        QString address;        // where to connect: an address or a host name
        quint16 port = 443;
        QString peerName;       // the TLS name sent and checked; the address when empty
        QByteArray authority;   // ":authority"; address:port when empty
        QByteArray method = "GET";
        QByteArray path = "/";  // with the query
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        std::chrono::milliseconds idleTimeout{30000};   // without anything from the server, once sent
        std::chrono::milliseconds totalTimeout{60000};  // of the whole exchange, from the ask
        // The silence watch of the connection opened for it: bytes of ours wait for the server's
        // acknowledgement and nothing at all came from it for twice the connection's
        // retransmission time-out, and at least this long: the path may be gone (the routes
        // moved into a tunnel, a burst of total loss). A new connection to the server is then
        // opened beside it; if that one gets through while the first still hears nothing, the
        // first is closed and its requests go to the new one. Over a link that is only slow or
        // lossy, the first connection hears something before a new one could be made, and the
        // new one is dropped before the server takes it. A slow server still acknowledges what
        // it got. 0: not watched.
        std::chrono::milliseconds stallTimeout{0};
        // How long a connection opened for this request may take to open; 0: `totalTimeout`.
        std::chrono::milliseconds openTimeout{0};
        // Ends the request early when cancelled, and says whose it is (see HttpCancel): when
        // requests wait for a stream the server allows, the next to go is of whoever has the
        // fewest streams running on the connection (the one asked first of theirs). None:
        // everyone's that has none is one.
        std::shared_ptr<HttpCancel> cancel;
    };
    struct Result {
        HttpResponse response;
        bool notOffered = false; // the server does not speak HTTP/2: nothing was sent
    };

    // Bounds that keep a misbehaving server or a burst from growing memory.
    static constexpr qsizetype maxResponseBytes = 65536;
    static constexpr int maxHeaders = 64;
    static constexpr int maxRequestsPerConnection = 512;

    explicit Http2Client(QObject* parent = nullptr);
    ~Http2Client() override;

    struct Exchange;
    class Pending {
    public:
        explicit Pending(std::shared_ptr<Exchange> exchange) : m_exchange(std::move(exchange)) {}
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiter) noexcept;
        Result await_resume();

    private:
        std::shared_ptr<Exchange> m_exchange;
    };
    // co_await it; it completes on this thread's event loop.
    Pending send(Request request);

    // Fails every running request as cancelled and closes every connection.
    void cancelAll(const QString& reason);
    // Closes the connections whose source address the routes no longer carry (see TlsStream):
    // their requests that got nothing back go to a new connection now, not once they stall.
    void leaveMovedConnections();

    // Connections open or opening now (including those finishing their last streams).
    int connectionCount() const { return int(m_connections.size()); }

    // Told of every connection that could not be made (refused, unreachable, its TCP or TLS
    // handshake failed or did not finish within `openTimeout`), with the request it was opened
    // for, whether or not a request still waits on it. A request's own time-out is not one. It
    // must not call back into the client.
    std::function<void(const Request& target)> onConnectFailed;

private:
    class Connection;
    friend class Connection;

    static QString keyOf(const Request& request);
    void dispatch(const std::shared_ptr<Exchange>& exchange);
    // A request that got nothing back on its connection, to the server's current one: its
    // stream and its clock without data start afresh, its total limit is kept.
    void sendAgain(const std::shared_ptr<Exchange>& exchange, HttpFailure why);
    void cancel(const std::shared_ptr<Exchange>& exchange);
    void complete(const std::shared_ptr<Exchange>& exchange);
    void resumeCompleted();
    void resumeSoon();
    void markHttp1(const QString& key) { m_http1.insert(key); }
    // A connection to the server of `stalled`, opened beside it; not current until it replaces it.
    Connection* openReplacement(const Connection& stalled);
    void makeCurrent(Connection* connection);
    void retire(Connection* connection);
    void forget(Connection* connection);

    QHash<QString, Connection*> m_current; // the connection new requests to a server go to
    std::vector<Connection*> m_connections;
    QSet<QString> m_http1;
    std::vector<std::shared_ptr<Exchange>> m_completed;
};

} // namespace quelmo
