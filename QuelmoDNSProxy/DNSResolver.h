#pragma once

#include "AnswerCache.h"
#include "BootstrapResolver.h"
#include "DnsOutcome.h"
#include "FilteringHealth.h"
#include "HttpSession.h"
#include "Logger.h"
#include "QueryAdmission.h"
#include "Settings.h"

#include <QCoroTask>
#include <QObject>
#include <QSet>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quelmo {

// Answers DNS queries over DNS-over-HTTPS: the filtering resolver first (behind the answer
// cache), then the public resolver by name, then by address; the system's own domains go to
// the public resolver first and are never cached.
//
// Only well-formed queries go out, and an endpoint's reply counts only when it is a whole DNS
// reply to the query's question: anything else is that endpoint failing.
//
// Which queries go out, and which wait for an identical one out already, is QueryAdmission's.
class DNSResolver : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxInFlight = QueryAdmission::defaultMaxInFlight;
    static constexpr std::chrono::milliseconds stubWait = QueryAdmission::stubWait;
    using AskerLookup = QueryAdmission::AskerLookup;

    // The resolver for a client id; none with the reason when the id or the URL it makes is
    // not usable.
    static std::shared_ptr<DNSResolver> create(const Settings& settings, const QString& clientID, QString* error);

    static bool isValidClientID(const QString& clientID);

    // Resolves one query sent from `from` (none: not known; read before the task first
    // waits); the task holds the resolver alive while it runs.
    static QCoro::Task<DnsOutcome> resolve(std::shared_ptr<DNSResolver> self, QByteArray query, const UdpEndpoint* from = nullptr);
    // Who sent a query, asked only while the slots run short (see QueryAdmission).
    void setAskerLookup(AskerLookup lookup) { m_admission->setAskerLookup(std::move(lookup)); }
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

    // Who a query's requests are for: they end when its slot is taken, and wait for a stream in
    // turn with the other askers' (see HttpCancel).
    struct Asking {
        std::shared_ptr<HttpCancel> cancel;
    };
    QCoro::Task<DnsOutcome> queryFilteringResolver(QByteArray query, Asking asking = {});
    QCoro::Task<DnsOutcome> queryPublicResolver(QByteArray query, Asking asking = {});
    QCoro::Task<DnsOutcome> queryPublicResolverByIP(QByteArray query, Asking asking = {});

    const QUrl& aghURL() const { return m_aghURL; }
    BootstrapResolver& bootstrap() const { return *m_bootstrap; }
    bool isPassthrough(const QString& name) const;

    // Whether the filtering resolver answers DNS (see FilteringHealth). When it answers again,
    // the cached answers of the fallback chain are dropped before the change is signalled, and
    // no fallback answer reaches an asker after it: one still on its way is dropped and its
    // query asked of it again.
    bool filteringResolverAnswers() const { return m_health.answers(); }
    // Why it does not, for people ("the filtering resolver's certificate is not trusted");
    // empty while it does.
    const QString& fallbackReason() const { return m_health.reason(); }

    // Queries and refreshes out to the resolvers now, and the most there may be.
    int inFlight() const { return m_admission->inFlight(); }
    void setMaxInFlight(int limit) { m_admission->setMaxInFlight(limit); }

signals:
    // With the reason while it cannot be reached; again when the reason changes.
    void filteringResolverAnswersChanged(bool answers, const QString& reason);
    // The filtering resolver answered again after the public resolver answered ordinary names,
    // the state unchanged: their cached answers are gone; the system's cache may hold them.
    void unfilteredAnswersDropped();

private:
    // Whether the query is to wait for the health question's verdict before going on.
    bool noteFilteringOutcome(const DnsOutcome& outcome);
    void dropUnfilteredAnswers(const char* why);
    QCoro::Task<DnsOutcome> askHealthQuestion(std::shared_ptr<HttpCancel> turn);
    // A query out to the resolvers holding its ticket's slot, down the fallback chain; `upstream`
    // is what each is asked, the outcome is fitted to `query`. The one task a miss makes.
    static QCoro::Task<DnsOutcome> resolveUpstream(std::shared_ptr<DNSResolver> self, QueryAdmission::Ticket ticket,
                                                   QByteArray query, QByteArray upstream, QString name, bool passthrough);
    // A query whose identical question is out already: its outcome, fitted to `query`.
    static QCoro::Task<DnsOutcome> awaitShared(std::shared_ptr<DNSResolver> self, QueryAdmission::Ticket ticket, QByteArray query);

    DNSResolver(const Settings& settings, QUrl aghURL);
    std::unique_ptr<HttpSession> makeSession(std::chrono::milliseconds idle, std::chrono::milliseconds total) const;
    std::unique_ptr<HttpSession> makeFilteringSession() const;
    std::unique_ptr<HttpSession> makePublicSession() const;
    // Members, but after their first await they touch only what the task holds: the resolver
    // may be gone by then.
    // `patience`: the request's own wait for data and in all, instead of the session's.
    QCoro::Task<DnsOutcome> post(HttpSession* session, QUrl url, QByteArray query, Asking asking,
                                 std::chrono::milliseconds patience = {});
    QCoro::Task<DnsOutcome> ask(HttpSession* session, QUrl url, QByteArray query, Asking asking,
                                std::chrono::milliseconds patience = {});
    QCoro::Task<HttpResponse> send(HttpSession* session, QNetworkRequest request, QByteArray verb, QByteArray body = {},
                                   std::shared_ptr<HttpCancel> cancel = {});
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
    FilteringHealth m_health;
    quint64 m_fallbackEnds = 0; // how often the filtering resolver answered again
    std::shared_ptr<QueryAdmission> m_admission;
    std::weak_ptr<DNSResolver> m_weakSelf;
};

} // namespace quelmo
