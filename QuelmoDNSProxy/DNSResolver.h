#pragma once

#include "AnswerCache.h"
#include "BootstrapResolver.h"
#include "DnsOutcome.h"
#include "FilteringHealth.h"
#include "HttpSession.h"
#include "Logger.h"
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
// Queries on their way to the resolvers hold one of a bounded number of slots, and identical
// questions in flight share one. No asker takes the slots of the others: when they are full, a
// query takes the slot of the oldest one whose asker has given up waiting, or else, when its
// asker holds fewer slots than the one holding the most, the oldest slot of that one; otherwise
// it fails at once instead of waiting.
class DNSResolver : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxInFlight = 256;
    // A stub resolver's wait for one try (glibc's); a query older than this has lost its asker.
    static constexpr std::chrono::milliseconds stubWait{5000};

    // Who asks a query: the owner of the asking socket, looked up only when the slots run short
    // (none: not known).
    using AskerLookup = std::function<std::optional<uint>()>;

    // The resolver for a client id; none with the reason when the id or the URL it makes is
    // not usable.
    static std::shared_ptr<DNSResolver> create(const Settings& settings, const QString& clientID, QString* error);

    static bool isValidClientID(const QString& clientID);

    // Resolves one query; the task holds the resolver alive while it runs.
    static QCoro::Task<DnsOutcome> resolve(std::shared_ptr<DNSResolver> self, QByteArray query, AskerLookup asker = {});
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
    // turn with the other askers' (see HttpSession::ShareAttribute).
    struct Asking {
        std::shared_ptr<HttpCancel> cancel;
        HttpShare share;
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
    int inFlight() const { return int(m_slots.size()); }
    void setMaxInFlight(int limit) { m_maxInFlight = limit; }

signals:
    // With the reason while it cannot be reached; again when the reason changes.
    void filteringResolverAnswersChanged(bool answers, const QString& reason);
    // The filtering resolver answered again after the public resolver answered ordinary names,
    // the state unchanged: their cached answers are gone; the system's cache may hold them.
    void unfilteredAnswersDropped();

private:
    class InFlightSlot;
    struct SlotHolder {
        std::chrono::steady_clock::time_point since;
        AskerLookup lookup;
        std::optional<uint> asker;
        bool looked = false;
        // Cancelled when a newer query takes the slot: the request it has out ends then, so it
        // holds no stream that others' queries wait for.
        std::shared_ptr<HttpCancel> taken;
    };
    struct SharedQuestion;
    // A slot for a new query, or none when there is no room for it.
    std::optional<quint64> takeSlot(const AskerLookup& asker);
    std::optional<uint> askerOf(SlotHolder& holder);
    void noteRefusal();
    // Ends an episode of refusals that has had none for a while, saying what it refused.
    void endRefusalEpisode(std::chrono::steady_clock::time_point now);
    // Whether the query is to wait for the health question's verdict before going on.
    bool noteFilteringOutcome(const DnsOutcome& outcome);
    void dropUnfilteredAnswers(const char* why);
    QCoro::Task<DnsOutcome> askHealthQuestion();
    static QCoro::Task<DnsOutcome> resolveUpstream(std::shared_ptr<DNSResolver> self, QByteArray upstream, QString name,
                                                   bool passthrough, Asking asking);
    // Whose the query holding a slot is, for its requests: its asker's uid, or -1.
    HttpShare shareOf(quint64 slot) const;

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
    // Slots by the order they were taken, so the first is the oldest.
    std::map<quint64, SlotHolder> m_slots;
    quint64 m_nextSlot = 0;
    int m_maxInFlight = defaultMaxInFlight;
    int m_lingering = 0; // queries whose slot was taken, still finishing their current request
    // Identical questions in flight, by their key: the later ones wait for the first one's outcome.
    QHash<QByteArray, std::shared_ptr<SharedQuestion>> m_shared;
    int m_sharing = 0;
    // The refusals of the current episode of full slots (0: none), and when the last one was.
    qint64 m_refusals = 0;
    std::chrono::steady_clock::time_point m_lastRefusal{};
    std::weak_ptr<DNSResolver> m_weakSelf;
};

} // namespace quelmo
