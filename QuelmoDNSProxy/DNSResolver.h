#pragma once

#include "AnswerCache.h"
#include "BootstrapResolver.h"
#include "HttpSession.h"
#include "Logger.h"
#include "Settings.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <memory>
#include <optional>

namespace quelmo {

// The outcome of one DoH request or of a whole resolution: the reply, or the error text of
// the last endpoint tried.
struct DnsOutcome {
    std::optional<QByteArray> reply;
    QString error;
    bool ok() const { return reply.has_value(); }
};

// Answers DNS queries over DNS-over-HTTPS: the filtering resolver first (behind the answer
// cache), then the public resolver by name, then by address; the system's own domains go to
// the public resolver first and are never cached.
//
// Only well-formed queries go out, and an endpoint's reply counts only when it is a whole DNS
// reply to the query's question: anything else is that endpoint failing. Queries on their way
// to the resolvers are bounded; past the bound a query fails at once instead of waiting.
class DNSResolver : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxInFlight = 256;

    // The resolver for a client id; none with the reason when the id or the URL it makes is
    // not usable.
    static std::shared_ptr<DNSResolver> create(const Settings& settings, const QString& clientID, QString* error);

    static bool isValidClientID(const QString& clientID);

    // Resolves one query; the task holds the resolver alive while it runs.
    static QCoro::Task<DnsOutcome> resolve(std::shared_ptr<DNSResolver> self, QByteArray query);
    // The cached answer to a query, without any await (starting a refresh when one is due);
    // none for misses. Passthrough queries are never stored, so they always miss.
    std::optional<QByteArray> cachedAnswer(QByteArrayView query);

    QCoro::Task<> warmUpConnections();

    void clearCache();
    AnswerCache& cache() { return m_cache; }

    // The session to the filtering resolver: renewed on wake and path changes, shut down on
    // sleep, loss of the network and stop.
    HttpSession* aghSession() const { return m_aghSession.get(); }
    void renewFilteringSession();
    // Both sessions renewed (a change of the path): connections made before it may be sent from
    // an address the new routes no longer carry; requests out on such connections move at once.
    void renewSessions();
    // The addresses the resolvers are reached at now, as far as known without a look-up.
    QStringList upstreamAddresses() const;
    void shutDownFilteringSession();

    QCoro::Task<DnsOutcome> queryFilteringResolver(QByteArray query);
    QCoro::Task<DnsOutcome> queryPublicResolver(QByteArray query);
    QCoro::Task<DnsOutcome> queryPublicResolverByIP(QByteArray query);

    const QUrl& aghURL() const { return m_aghURL; }
    BootstrapResolver& bootstrap() const { return *m_bootstrap; }
    bool isPassthrough(const QString& name) const;

    // Whether the filtering resolver answered the last query that went to it first; until one
    // did, it counts as answering. When it answers again, the cached answers of the fallback
    // chain are dropped before the change is signalled, and no fallback answer reaches an
    // asker after it: one still on its way is dropped and its query asked of it again.
    bool filteringResolverAnswers() const { return m_filteringAnswers; }

    // Queries and refreshes out to the resolvers now, and the most there may be.
    int inFlight() const { return m_inFlight; }
    void setMaxInFlight(int limit) { m_maxInFlight = limit; }

signals:
    void filteringResolverAnswersChanged(bool answers);

private:
    class InFlightSlot;
    void noteFilteringOutcome(bool answered);

    DNSResolver(const Settings& settings, QUrl aghURL);
    std::unique_ptr<HttpSession> makeSession(std::chrono::milliseconds idle, std::chrono::milliseconds total) const;
    std::unique_ptr<HttpSession> makeFilteringSession() const;
    std::unique_ptr<HttpSession> makePublicSession() const;
    // Members, but after their first await they touch only what the task holds: the resolver
    // may be gone by then.
    QCoro::Task<DnsOutcome> post(HttpSession* session, QUrl url, QByteArray query);
    QCoro::Task<DnsOutcome> ask(HttpSession* session, QUrl url, QByteArray query);
    QCoro::Task<HttpResponse> send(HttpSession* session, QNetworkRequest request, QByteArray verb, QByteArray body = {});
    void refreshCacheEntry(QByteArrayView query);

    Logger m_log;
    // Before the sessions: they tell it of addresses that could not be reached.
    std::shared_ptr<BootstrapResolver> m_bootstrap;
    std::unique_ptr<HttpSession> m_aghSession;
    std::unique_ptr<HttpSession> m_cloudflareSession;
    QUrl m_aghURL;
    QUrl m_publicURL;
    QUrl m_publicIPURL;
    QStringList m_passthroughDomains;
    AnswerCache m_cache;
    QSet<QByteArray> m_refreshing; // keys with a refresh out
    bool m_filteringAnswers = true;
    int m_inFlight = 0;
    int m_maxInFlight = defaultMaxInFlight;
    std::weak_ptr<DNSResolver> m_weakSelf;
};

} // namespace quelmo
