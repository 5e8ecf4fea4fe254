#include "DNSResolver.h"

#include "DNSMessage.h"

#include <QPointer>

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
    , m_health([this](std::shared_ptr<HttpCancel> turn) { return askHealthQuestion(std::move(turn)); }, filteringIdle)
    , m_admission(QueryAdmission::create(m_log))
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
QCoro::Task<DnsOutcome> DNSResolver::askHealthQuestion(std::shared_ptr<HttpCancel> turn)
{
    const QByteArray question = BootstrapResolver::makeQuery(0, FilteringHealth::questionName, 1); // type A
    const QByteArray key = *dns::cacheKey(question);
    return ask(m_aghSession.get(), m_aghURL, dns::queryForKey(key), Asking{std::move(turn)}, filteringTotal);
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
    if (!key || m_refreshing.contains(*key))
        return;
    std::optional<QueryAdmission::Ticket> ticket = m_admission->admitRefresh();
    if (!ticket)
        return;
    m_refreshing.insert(*key);
    [](std::weak_ptr<DNSResolver> weak, QByteArray key, quint64 generation, QueryAdmission::Ticket slot) -> QCoro::Task<> {
        auto self = weak.lock();
        if (!self)
            co_return;
        // Asked just as the query that filled the entry was, with the entry's own bits.
        auto task = self->queryFilteringResolver(dns::queryForKey(key), Asking{slot.cancel()});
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
    }(m_weakSelf, *key, m_cache.generation(), std::move(*ticket));
}

namespace {

QCoro::Task<DnsOutcome> settled(DnsOutcome outcome)
{
    co_return outcome;
}

} // namespace

// Not a task of its own: whatever way the query takes is the one task it makes.
QCoro::Task<DnsOutcome> DNSResolver::resolve(std::shared_ptr<DNSResolver> self, QByteArray query, const UdpEndpoint* from)
{
    // The provider answers anything else itself; nothing else ever goes out.
    if (dns::checkQuery(query) != dns::QueryVerdict::Query)
        return settled(DnsOutcome{std::nullopt, QStringLiteral("Not a well-formed query")});
    QString name = dns::parseQueryName(query).value_or(unknownName);
    const bool passthrough = self->isPassthrough(name);

    if (!passthrough) {
        if (auto hit = self->cachedAnswer(query))
            return settled(DnsOutcome{std::move(*hit), {}});
    }
    // Every endpoint is asked the query of the key; the client gets the reply made for it.
    const QByteArray key = *dns::cacheKey(query);

    QueryAdmission::Ticket ticket = self->m_admission->admit(key, from);
    if (ticket.refused())
        return settled(DnsOutcome{std::nullopt, tooMany, UpstreamFault::none, true});
    // The same question already out: its outcome is this one's too, at no cost of a request.
    if (ticket.joined())
        return awaitShared(std::move(self), std::move(ticket), std::move(query));
    return resolveUpstream(std::move(self), std::move(ticket), std::move(query), dns::queryForKey(key), std::move(name), passthrough);
}

QCoro::Task<DnsOutcome> DNSResolver::awaitShared(std::shared_ptr<DNSResolver> self, QueryAdmission::Ticket ticket, QByteArray query)
{
    Q_UNUSED(self) // held alive while it waits
    // Given back as the task ends, not when its frame goes, which may be much later.
    const QueryAdmission::Ticket joined = std::move(ticket);
    // Named, not a temporary of the co_await: GCC 12 destroys such a temporary twice.
    QueryAdmission::Ticket::Awaiter waiting = joined.outcome();
    DnsOutcome outcome = co_await waiting;
    if (outcome.ok())
        dns::fitToQuery(*outcome.reply, query);
    co_return outcome;
}

QCoro::Task<DnsOutcome> DNSResolver::resolveUpstream(std::shared_ptr<DNSResolver> self, QueryAdmission::Ticket ticket,
                                                     QByteArray query, QByteArray upstream, QString name, bool passthrough)
{
    const Logger& log = self->m_log;
    // Its slot is given back as the task ends, not when its frame goes, which may be much later.
    QueryAdmission::Ticket slot = std::move(ticket);
    const Asking asking{slot.cancel()};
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
    bool taken = false;
    auto source = AnswerCache::Source::Fallback;
    const Step* steps = passthrough ? passing : filtering;
    for (std::size_t i = 0; i < std::size(filtering); ++i) {
        const Step& step = steps[i];
        QCoro::Task<DnsOutcome> asked = (self.get()->*step.query)(upstream, asking);
        outcome = co_await std::move(asked);
        // A query whose slot a newer one took goes no further than the request it had out, and
        // that request says nothing of the resolver.
        if (asking.cancel->isCancelled() && !outcome.ok()) {
            outcome = DnsOutcome{std::nullopt, tookItsPlace, UpstreamFault::none, true};
            taken = true;
            break;
        }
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
    if (!passthrough && !taken) {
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
    }
    slot.finish(outcome);
    if (outcome.ok())
        dns::fitToQuery(*outcome.reply, query);
    co_return outcome;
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
