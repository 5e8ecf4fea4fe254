#pragma once

#include <QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace quelmo {

// The addresses of the proxy's own upstream hosts, found without the system's resolver: while
// the proxy serves, the system's resolver asks the proxy, which would be asking itself. A plain
// DNS lookup (A and AAAA over UDP) to bootstrap servers of its own, tried in order; answers are
// kept for their time to live, within bounds, so a DoH request rarely waits for a lookup.
// Address literals and "localhost" need no lookup. Any transport can call it.
//
// As a stub resolver does: each server has its turn (`timeoutPerServer`), after which the next
// one is asked too, at once when the last one failed; the servers asked before are still
// listened to, and the first answer that settles the look-up counts, until `lookupLimit` after
// it began. So a server that answers later than its turn (a round trip of seconds) still gives
// the address, and a dead one costs only its turn. One look-up per name at a time.
class BootstrapResolver : public QObject {
    Q_OBJECT
public:
    struct Server {
        QHostAddress address;
        quint16 port = 53;
        bool operator==(const Server&) const = default;
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds minTTL{60};
    static constexpr std::chrono::seconds maxTTL{3600};

    explicit BootstrapResolver(QList<Server> servers, std::chrono::milliseconds timeoutPerServer = std::chrono::seconds(2),
                               std::chrono::milliseconds lookupLimit = std::chrono::seconds(8), QObject* parent = nullptr);

    // "1.1.1.1", "[2606:4700:4700::1111]:53", "127.0.0.1:5353"; none for anything else.
    static std::optional<Server> parseServer(const QString& text);

    // A mark every query socket gets from now on (SO_MARK, which takes CAP_NET_ADMIN): the
    // capture of the machine's DNS lets marked queries pass. 0: none.
    static void setSocketMark(quint32 mark);

    struct Result {
        QList<QHostAddress> addresses; // IPv4 first
        QString error;                 // set when there is no address
        bool ok() const { return !addresses.isEmpty(); }
    };
    QCoro::Task<Result> lookup(QString host);
    // The address a request to `host` goes to now without a lookup: the literal, or the first one
    // kept; none while a lookup is due.
    std::optional<QHostAddress> keptAddress(QString host) const;
    // Drops what is kept for `host` when `address` is one of its kept addresses: a connection to
    // it could not be made, so the host may have moved.
    void forget(const QString& host, const QHostAddress& address);

    // A request of the HTTP/1.1 transport sent to `address` in place of the URL's host, which
    // stays the name the certificate is checked against and the Host header.
    static QNetworkRequest requestTo(QNetworkRequest request, const QHostAddress& address);

    struct Routed {
        QNetworkRequest request;
        QString error;   // set when the host has no address: nothing is to be sent
    };
    // The request sent to an address of its URL's host.
    QCoro::Task<Routed> route(QNetworkRequest request);

    const QList<Server>& servers() const { return m_servers; }
    void setClock(Clock clock) { m_now = std::move(clock); }
    // Lookups that went out to the servers (not answered from what was kept).
    int lookupsSent() const { return m_lookupsSent; }

    // DNS wire helpers, exposed for tests.
    static QByteArray makeQuery(quint16 id, const QByteArray& aceName, quint16 type);
    struct Answer {
        int rcode = -1;                    // -1: not a reply to that query
        QList<QHostAddress> addresses;
        quint32 ttl = 0;                   // the smallest of the records used
    };
    static Answer parseAnswer(QByteArrayView reply, quint16 id, const QByteArray& aceName, quint16 type);

signals:
    void lookupFinished();

private:
    struct Kept {
        QList<QHostAddress> addresses;
        std::chrono::steady_clock::time_point expires;
    };
    class ServerAsk;
    QCoro::Task<Result> ask(QByteArray aceName);

    QList<Server> m_servers;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_limit;
    Clock m_now;
    QHash<QByteArray, Kept> m_kept;
    QHash<QByteArray, QString> m_lastError;
    QSet<QByteArray> m_inFlight;
    int m_lookupsSent = 0;
};

} // namespace quelmo
