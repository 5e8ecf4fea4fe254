#include "DNSResolver.h"

#include "DNSMessage.h"

#include <QPointer>

#include <coroutine>
#include <vector>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

// The filtering session's limits: without data, and for a whole exchange.
constexpr std::chrono::milliseconds filteringIdle = 3s;
constexpr std::chrono::milliseconds filteringTotal = 8s;

const QString unknownName = QStringLiteral("<unknown>");
const QString notAReply = QStringLiteral("Bad response: not a DNS reply to the query");

QString badResponse(int status)
{
    return status == 0 ? QStringLiteral("Bad response: not an HTTP reply")
                       : QStringLiteral("Bad response: HTTP status %1").arg(status);
}

// Joined questions: per question, and in all (each is a waiting task).
constexpr int maxJoinedPerQuestion = 64;
// An episode of refusals ends once none came for this long.
constexpr std::chrono::milliseconds refusalEpisodeQuiet = 10s;

const QString tooMany = QStringLiteral("Too many queries in flight");
const QString tookItsPlace = QStringLiteral("A newer query took its place");

QList<BootstrapResolver::Server> bootstrapServers(const Settings& settings)
{
    QList<BootstrapResolver::Server> servers;
    for (const QString& text : settings.bootstrapServers) {
        if (const auto server = BootstrapResolver::parseServer(text))
            servers << *server;
    }
    return servers;
}

} // namespace

// Holds one slot for a query or refresh out to the resolvers for as long as it lives; a slot a
// newer query took is counted as lingering until then.
class DNSResolver::InFlightSlot {
public:
    InFlightSlot(const std::shared_ptr<DNSResolver>& resolver, quint64 id) : m_resolver(resolver), m_id(id) {}
    ~InFlightSlot()
    {
        if (auto resolver = m_resolver.lock()) {
            if (resolver->m_slots.erase(m_id) == 0)
                --resolver->m_lingering;
        }
    }
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;

private:
    std::weak_ptr<DNSResolver> m_resolver;
    quint64 m_id;
};

// The outcome of a question in flight, for the identical ones asked meanwhile. All of it runs on
// the resolver's thread: the waiting tasks are resumed as the outcome comes.
struct DNSResolver::SharedQuestion {
    std::optional<DnsOutcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;
    int joined = 0;

    void finish(const DnsOutcome& done)
    {
        outcome = done;
        for (const std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
    struct Awaiter {
        std::shared_ptr<SharedQuestion> question;
        bool await_ready() const noexcept { return question->outcome.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) { question->waiters.push_back(waiter); }
        DnsOutcome await_resume() const { return *question->outcome; }
    };
};

DNSResolver::DNSResolver(const Settings& settings, QUrl aghURL)
    : m_log(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("dns"))
    // A server's turn stays short, so a dead one is soon passed over; a late answer still counts
    // for as long as an exchange with the filtering resolver may take in all.
    , m_bootstrap(std::make_shared<BootstrapResolver>(bootstrapServers(settings), 2s, filteringTotal))
    , m_aghSession(makeFilteringSession())
    , m_cloudflareSession(makePublicSession())
    , m_aghURL(std::move(aghURL))
    , m_publicURL(settings.publicResolverURL)
    , m_publicIPURL(settings.publicResolverIPURL)
    , m_passthroughDomains(settings.passthroughDomains)
    , m_health([this] { return askHealthQuestion(); }, filteringIdle)
{
    connect(&m_health, &FilteringHealth::answersChanged, this, [this](bool answers, const QString& reason) {
        if (answers) {
            ++m_fallbackEnds;
            // The unfiltered answers go before anyone hears that filtering is back.
            dropUnfilteredAnswers("The filtering resolver answers again");
        }
        emit filteringResolverAnswersChanged(answers, reason);
    });
    connect(&m_health, &FilteringHealth::unfilteredEpisodeEnded, this, [this] {
        dropUnfilteredAnswers("The filtering resolver answered after the public resolver did");
        emit unfilteredAnswersDropped();
    });
}

bool DNSResolver::isValidClientID(const QString& clientID)
{
    if (clientID.isEmpty())
        return false;
    for (const QChar c : clientID) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::shared_ptr<DNSResolver> DNSResolver::create(const Settings& settings, const QString& clientID, QString* error)
{
    // The id becomes a path segment of the filtering URL: anything beyond this set could
    // change which URL is asked.
    if (!isValidClientID(clientID)) {
        if (error)
            *error = QStringLiteral("The AGH client ID is not valid: it must be letters, digits, '-' or '_'.");
        return nullptr;
    }
    if (settings.filteringResolverBaseURL.isEmpty()) {
        if (error)
            *error = QStringLiteral("No filtering resolver is configured (filteringResolverBaseURL).");
        return nullptr;
    }
    const QUrl url(settings.filteringResolverBaseURL + clientID, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        if (error)
            *error = QStringLiteral("The filtering resolver URL is not valid: %1 followed by the client id").arg(settings.filteringResolverBaseURL);
        return nullptr;
    }
    std::shared_ptr<DNSResolver> resolver(new DNSResolver(settings, url));
    resolver->m_weakSelf = resolver;
    return resolver;
}

std::unique_ptr<HttpSession> DNSResolver::makeSession(std::chrono::milliseconds idle, std::chrono::milliseconds total) const
{
    // One multiplexed HTTP/2 connection per upstream, on this thread; HTTP/1.1 for servers
    // without HTTP/2. A connection that falls silent (bytes of ours unacknowledged and nothing
    // back for twice its retransmission time-out, and at least a second) is left for a new one
    // once that one gets through, well before a stub resolver gives up on its query; a slow one
    // is kept.
    auto session = std::make_unique<HttpSession>(idle, total);
    session->setMultiplexed(true);
    session->setStallTimeout(1s);
    // The host may have moved: the next request looks its address up again. A request that
    // timed out on a connection still opening or open says nothing of the address.
    session->setConnectFailedHandler([bootstrap = std::weak_ptr(m_bootstrap)](const QString& peerName, const QString& address) {
        if (const auto kept = bootstrap.lock())
            kept->forget(peerName, QHostAddress(address));
    });
    return session;
}

std::unique_ptr<HttpSession> DNSResolver::makeFilteringSession() const
{
    return makeSession(filteringIdle, filteringTotal);
}

std::unique_ptr<HttpSession> DNSResolver::makePublicSession() const
{
    return makeSession(5s, 10s);
}

void DNSResolver::renewFilteringSession()
{
    // Requests running on the old session finish on it.
    m_aghSession = makeFilteringSession();
}

void DNSResolver::renewSessions()
{
    // Requests out on connections whose routes moved are not left to time out there.
    m_aghSession->leaveMovedConnections();
    m_cloudflareSession->leaveMovedConnections();
    renewFilteringSession();
    m_cloudflareSession = makePublicSession();
}

QStringList DNSResolver::upstreamAddresses() const
{
    QStringList addresses;
    for (const QUrl* url : {&m_aghURL, &m_publicURL, &m_publicIPURL}) {
        const std::optional<QHostAddress> address = m_bootstrap->keptAddress(url->host());
        if (address && !addresses.contains(address->toString()))
            addresses << address->toString();
    }
    return addresses;
}

void DNSResolver::shutDownFilteringSession()
{
    m_aghSession->invalidateAndCancel();
}

bool DNSResolver::isPassthrough(const QString& name) const
{
    for (const QString& domain : m_passthroughDomains) {
        if (name == domain || (name.endsWith(domain) && name.size() > domain.size() && name[name.size() - domain.size() - 1] == u'.'))
            return true;
    }
    return false;
}

QCoro::Task<DnsOutcome> DNSResolver::post(HttpSession* session, QUrl url, QByteArray query, Asking asking,
                                           std::chrono::milliseconds patience)
{
    QNetworkRequest request(url);
    if (patience.count() > 0) {
        request.setAttribute(HttpSession::IdleTimeoutAttribute, qlonglong(patience.count()));
        request.setAttribute(HttpSession::TotalTimeoutAttribute, qlonglong(patience.count()));
    }
    if (asking.share)
        request.setAttribute(HttpSession::ShareAttribute, QVariant::fromValue(std::move(asking.share)));
    // Servers without HTTP/2 get HTTP/1.1 rather than Qt's HTTP/2, which sends the body in a
    // frame of its own that waits for the server's delayed ACK of the headers (about 40 ms).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("Content-Type", "application/dns-message");
    request.setRawHeader("Accept", "application/dns-message");
    const HttpResponse response = co_await send(session, std::move(request), "POST", std::move(query), std::move(asking.cancel));
    if (response.status == 0)
        co_return DnsOutcome{std::nullopt, response.errorString, faultOf(response)};
    if (!response.isSuccess())
        co_return DnsOutcome{std::nullopt, badResponse(response.status), UpstreamFault::failing, false, response.status};
    co_return DnsOutcome{response.body, {}};
}

QCoro::Task<DnsOutcome> DNSResolver::ask(HttpSession* session, QUrl url, QByteArray query, Asking asking,
                                          std::chrono::milliseconds patience)
{
    DnsOutcome outcome = co_await post(session, std::move(url), query, std::move(asking), patience);
    // Whatever carried it, a reply that does not answer this query is no answer.
    if (outcome.ok() && !dns::isReplyTo(*outcome.reply, query))
        co_return DnsOutcome{std::nullopt, notAReply, UpstreamFault::failing};
    co_return outcome;
}

// The one way out to the upstream resolvers: their host names are looked up through the proxy's
// own bootstrap servers, never through the system's resolver, which asks this proxy. Only what
// the task holds is used after the look-up: the resolver may be gone by then.
QCoro::Task<HttpResponse> DNSResolver::send(HttpSession* session, QNetworkRequest request, QByteArray verb, QByteArray body,
                                            std::shared_ptr<HttpCancel> cancel)
{
    const std::shared_ptr<BootstrapResolver> bootstrap = m_bootstrap;
    const QPointer<HttpSession> guarded(session);
    const BootstrapResolver::Routed routed = co_await bootstrap->route(std::move(request));
    if (!routed.error.isEmpty())
        co_return HttpResponse{.errorString = routed.error, .failure = HttpFailure::unreachable};
    if (!guarded)
        co_return HttpResponse{.errorString = QStringLiteral("The session was invalidated."), .failure = HttpFailure::cancelled};
    HttpResponse response = co_await guarded->send(routed.request, std::move(verb), std::move(body), std::move(cancel));
    co_return response;
}

// The health question goes where the queries go, and is asked as they are; only its wait is
// longer, so a late answer tells a slow resolver from a mute one.
QCoro::Task<DnsOutcome> DNSResolver::askHealthQuestion()
{
    QByteArray question("\0\0\1\0\0\1\0\0\0\0\0\0", dns::headerSize);
    for (const QByteArray& label : QByteArray(FilteringHealth::questionName).split('.'))
        question += char(label.size()) + label;
    question += QByteArray("\0\0\1\0\1", 5); // the root, type A, class IN
    const QByteArray key = *dns::cacheKey(question);
    return ask(m_aghSession.get(), m_aghURL, dns::queryForKey(key), Asking{}, filteringTotal);
}

QCoro::Task<DnsOutcome> DNSResolver::queryFilteringResolver(QByteArray query, Asking asking)
{
    return ask(m_aghSession.get(), m_aghURL, std::move(query), std::move(asking));
}

QCoro::Task<DnsOutcome> DNSResolver::queryPublicResolver(QByteArray query, Asking asking)
{
    return ask(m_cloudflareSession.get(), m_publicURL, std::move(query), std::move(asking));
}

QCoro::Task<DnsOutcome> DNSResolver::queryPublicResolverByIP(QByteArray query, Asking asking)
{
    return ask(m_cloudflareSession.get(), m_publicIPURL, std::move(query), std::move(asking));
}

std::optional<QByteArray> DNSResolver::cachedAnswer(QByteArrayView query)
{
    // A key holds the whole name, and only names that are not passthrough are stored: a hit
    // is never a passthrough query, so the name need not be read here.
    auto hit = m_cache.lookup(query);
    if (!hit)
        return std::nullopt;
    if (hit->refreshDue)
        refreshCacheEntry(query);
    return std::move(hit->reply);
}

void DNSResolver::refreshCacheEntry(QByteArrayView query)
{
    // One refresh per name at a time, and none past the bound: the hit is answered either way.
    auto key = dns::cacheKey(query);
    if (!key || m_refreshing.contains(*key) || int(m_slots.size()) >= m_maxInFlight)
        return;
    m_refreshing.insert(*key);
    const quint64 id = m_nextSlot++;
    m_slots.emplace(id, SlotHolder{std::chrono::steady_clock::now(), {}, std::nullopt, true, std::make_shared<HttpCancel>()});
    [](std::weak_ptr<DNSResolver> weak, QByteArray key, quint64 generation, quint64 id) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self)
            co_return;
        // Asked just as the query that filled the entry was, with the entry's own bits.
        const InFlightSlot slot(self, id);
        auto task = self->queryFilteringResolver(dns::queryForKey(key), Asking{self->m_slots.at(id).taken, {}});
        self.reset();
        const DnsOutcome outcome = co_await task;
        self = weak.lock();
        if (!self)
            co_return;
        self->m_refreshing.remove(key);
        if (outcome.ok()) {
            self->m_health.noteAnswer();
            self->m_cache.refreshStore(*outcome.reply, key, generation);
        }
    }(m_weakSelf, *key, m_cache.generation(), id);
}

QCoro::Task<DnsOutcome> DNSResolver::resolve(std::shared_ptr<DNSResolver> self, QByteArray query, AskerLookup asker)
{
    // The provider answers anything else itself; nothing else ever goes out.
    if (dns::checkQuery(query) != dns::QueryVerdict::Query)
        co_return DnsOutcome{std::nullopt, QStringLiteral("Not a well-formed query")};
    const QString name = dns::parseQueryName(query).value_or(unknownName);
    const bool passthrough = self->isPassthrough(name);

    if (!passthrough) {
        if (auto hit = self->cachedAnswer(query))
            co_return DnsOutcome{std::move(*hit), {}};
    }
    // Every endpoint is asked the query of the key; the client gets the reply made for it.
    const QByteArray key = *dns::cacheKey(query);

    // The same question already out: its outcome is this one's too, at no cost of a request.
    if (const std::shared_ptr<SharedQuestion> shared = self->m_shared.value(key)) {
        if (shared->joined >= maxJoinedPerQuestion || self->m_sharing >= self->m_maxInFlight * 4) {
            self->noteRefusal();
            co_return DnsOutcome{std::nullopt, tooMany, UpstreamFault::none, true};
        }
        ++shared->joined;
        ++self->m_sharing;
        SharedQuestion::Awaiter waiting{shared};
        DnsOutcome outcome = co_await waiting;
        --self->m_sharing;
        if (outcome.ok())
            dns::fitToQuery(*outcome.reply, query);
        co_return outcome;
    }

    const std::optional<quint64> id = self->takeSlot(asker);
    if (!id) {
        self->noteRefusal();
        co_return DnsOutcome{std::nullopt, tooMany, UpstreamFault::none, true};
    }
    const InFlightSlot slot(self, *id);
    const auto shared = std::make_shared<SharedQuestion>();
    self->m_shared.insert(key, shared);
    // Named, not a temporary of the co_await: GCC 12 destroys such a temporary twice.
    Asking asking{self->m_slots.at(*id).taken, self->shareOf(*id)};
    DnsOutcome outcome = co_await resolveUpstream(self, dns::queryForKey(key), name, passthrough, std::move(asking));
    if (self->m_shared.value(key) == shared)
        self->m_shared.remove(key);
    shared->finish(outcome);
    if (outcome.ok())
        dns::fitToQuery(*outcome.reply, query);
    co_return outcome;
}

QCoro::Task<DnsOutcome> DNSResolver::resolveUpstream(std::shared_ptr<DNSResolver> self, QByteArray upstream, QString name,
                                                     bool passthrough, Asking asking)
{
    const Logger& log = self->m_log;
    using Query = QCoro::Task<DnsOutcome> (DNSResolver::*)(QByteArray, Asking);
    // The fallback chain, and what is logged when a step fails before the next is asked: the
    // name, and the error where the line says it.
    struct Step {
        Query query;
        const char* failed;
        bool saysError;
    };
    static constexpr Step filtering[] = {
        {&DNSResolver::queryFilteringResolver, "AGH failed for %1, falling back to Cloudflare: %2", true},
        {&DNSResolver::queryPublicResolver, "Cloudflare also failed for %1, using IP fallback", false},
        {&DNSResolver::queryPublicResolverByIP, nullptr, false},
    };
    static constexpr Step passing[] = {
        {&DNSResolver::queryPublicResolver, "Cloudflare failed for %1, falling back to AGH: %2", true},
        {&DNSResolver::queryFilteringResolver, "AGH also failed for %1, using IP fallback", false},
        {&DNSResolver::queryPublicResolverByIP, nullptr, false},
    };
    static_assert(std::size(filtering) == std::size(passing));
    if (passthrough)
        log.limited(LogLevel::Info, QStringLiteral("DNS passthrough (Cloudflare): %1"), name);

    // A flush while this query is out makes its reply stale: it is not stored then.
    const quint64 generation = self->m_cache.generation();
    const quint64 fallbackEnds = self->m_fallbackEnds;
    DnsOutcome outcome;
    auto source = AnswerCache::Source::Fallback;
    const Step* steps = passthrough ? passing : filtering;
    for (std::size_t i = 0; i < std::size(filtering); ++i) {
        const Step& step = steps[i];
        QCoro::Task<DnsOutcome> asked = (self.get()->*step.query)(upstream, asking);
        outcome = co_await std::move(asked);
        // A query whose slot a newer one took goes no further than the request it had out, and
        // that request says nothing of the resolver.
        if (asking.cancel->isCancelled() && !outcome.ok())
            co_return DnsOutcome{std::nullopt, tookItsPlace, UpstreamFault::none, true};
        if (!passthrough && step.query == &DNSResolver::queryFilteringResolver) {
            if (self->noteFilteringOutcome(outcome)) {
                FilteringHealth::Verdict verdict = self->m_health.verdict();
                co_await verdict;
            }
            if (outcome.ok())
                source = AnswerCache::Source::FilteringResolver;
        }
        if (outcome.ok() || !step.failed)
            break;
        if (step.saysError)
            log.limited(LogLevel::Error, QString::fromLatin1(step.failed), name, outcome.error);
        else
            log.limited(LogLevel::Error, QString::fromLatin1(step.failed), name);
    }
    if (passthrough)
        co_return outcome;
    // Once the filtering resolver answers again, an unfiltered answer still on its way
    // reaches no one: the query is asked of the filtering resolver instead, and fails
    // (SERVFAIL to the asker) if that does. Whether the filtering resolver answers was
    // settled by the queries that went to it first: this one name it fails on again does
    // not turn it back.
    if (source == AnswerCache::Source::Fallback && self->m_fallbackEnds != fallbackEnds) {
        outcome = co_await self->queryFilteringResolver(upstream, asking);
        source = AnswerCache::Source::FilteringResolver;
    }
    if (outcome.ok()) {
        self->m_cache.store(*outcome.reply, upstream, generation, source);
        if (source == AnswerCache::Source::Fallback)
            self->m_health.noteUnfilteredAnswer();
    }
    co_return outcome;
}

HttpShare DNSResolver::shareOf(quint64 slot) const
{
    return [weak = m_weakSelf, slot]() -> qint64 {
        const auto self = weak.lock();
        if (!self)
            return -1;
        const auto held = self->m_slots.find(slot);
        if (held == self->m_slots.end())
            return -1;
        const std::optional<uint> asker = self->askerOf(held->second);
        return asker ? qint64(*asker) : -1;
    };
}

std::optional<uint> DNSResolver::askerOf(SlotHolder& holder)
{
    if (!holder.looked) {
        holder.looked = true;
        if (holder.lookup)
            holder.asker = holder.lookup();
    }
    return holder.asker;
}

std::optional<quint64> DNSResolver::takeSlot(const AskerLookup& asker)
{
    const auto now = std::chrono::steady_clock::now();
    SlotHolder holder{now, asker, std::nullopt, false, std::make_shared<HttpCancel>()};
    const int used = int(m_slots.size());
    // The askers are looked up only when room runs short, while the asking socket is surely there.
    if (used >= m_maxInFlight * 3 / 4)
        askerOf(holder);
    else
        endRefusalEpisode(now);
    std::optional<quint64> victim;
    if (used >= m_maxInFlight && !m_slots.empty()) {
        const auto oldest = m_slots.begin();
        if (now - oldest->second.since >= stubWait) {
            victim = oldest->first;
        } else {
            // Each asker's slots; the unknown ones count as one asker.
            const auto bucket = [this](SlotHolder& held) -> qint64 {
                const std::optional<uint> uid = askerOf(held);
                return uid ? qint64(*uid) : -1;
            };
            QHash<qint64, int> held;
            for (auto& [slotID, slot] : m_slots)
                ++held[bucket(slot)];
            qint64 most = 0;
            int mostHeld = 0;
            for (auto it = held.cbegin(); it != held.cend(); ++it) {
                if (it.value() > mostHeld) {
                    most = it.key();
                    mostHeld = it.value();
                }
            }
            if (held.value(bucket(holder)) + 1 < mostHeld) {
                for (auto& [slotID, slot] : m_slots) {
                    if (bucket(slot) == most) {
                        victim = slotID;
                        break;
                    }
                }
            }
        }
        // What a taken slot's query has out ends on its own time: that too is bounded.
        if (!victim || m_lingering >= m_maxInFlight)
            return std::nullopt;
        auto node = m_slots.extract(*victim);
        node.mapped().taken->cancel();
        ++m_lingering;
    }
    const quint64 id = m_nextSlot++;
    m_slots.emplace(id, std::move(holder));
    return id;
}

void DNSResolver::endRefusalEpisode(std::chrono::steady_clock::time_point now)
{
    if (m_refusals == 0 || now - m_lastRefusal < refusalEpisodeQuiet)
        return;
    m_log.info(QStringLiteral("There is room for DNS queries again; %1 were refused meanwhile").arg(m_refusals));
    m_refusals = 0;
}

void DNSResolver::noteRefusal()
{
    // Once per episode: a flood would otherwise write a line for every query it sends. A flood
    // of names that time out together leaves room for a moment every few seconds: that is
    // still its episode.
    const auto now = std::chrono::steady_clock::now();
    endRefusalEpisode(now);
    m_lastRefusal = now;
    if (m_refusals++ == 0)
        m_log.error(QStringLiteral("Too many DNS queries in flight (%1): new ones are refused until there is room").arg(m_maxInFlight));
}

QCoro::Task<> DNSResolver::warmUpConnections()
{
    m_log.info(QStringLiteral("Warming up connections"));
    QPointer<DNSResolver> self(this);
    QNetworkRequest agh(m_aghURL);
    agh.setAttribute(HttpSession::TotalTimeoutAttribute, 3000);
    co_await send(m_aghSession.get(), agh, "HEAD");
    if (!self)
        co_return;
    QNetworkRequest cloudflare(m_publicURL);
    cloudflare.setAttribute(HttpSession::TotalTimeoutAttribute, 2000);
    co_await send(m_cloudflareSession.get(), cloudflare, "HEAD");
    if (self)
        m_log.info(QStringLiteral("Warmup complete"));
}

bool DNSResolver::noteFilteringOutcome(const DnsOutcome& outcome)
{
    if (!outcome.ok())
        return m_health.noteFailure(outcome);
    m_health.noteAnswer();
    return false;
}

void DNSResolver::dropUnfilteredAnswers(const char* why)
{
    // One name failing now and then says it as often: the line is rate-bounded.
    if (const int dropped = m_cache.dropFallbackAnswers())
        m_log.limited(LogLevel::Info, QString::fromLatin1(why) + QStringLiteral(": %1 cached fallback answers dropped"), QString::number(dropped));
}

void DNSResolver::clearCache()
{
    const int count = m_cache.clear();
    if (count != 0)
        m_log.info(QStringLiteral("Cache cleared (%1 entries)").arg(count));
}

} // namespace quelmo
