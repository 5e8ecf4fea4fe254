#include "DNSProxyProvider.h"

#include "DNSMessage.h"
#include "DyingBreath.h"
#include "NotifyCenter.h"
#include "OffLoop.h"
#include "SharedDefaults.h"
#include "StopReason.h"
#include "WriteBatch.h"

#include <JsonRecords.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quelmo {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds upkeepInterval = 5s;
// Queries this far apart leave time to give memory back without anyone waiting for it.
constexpr std::chrono::milliseconds quietBeforeTrim = 2s;
// Replies of one write batch that leave in one system call.
constexpr qsizetype repliesPerWrite = 16;
// The most often public answers that went out while the state stayed flush the system's cache.
constexpr std::chrono::milliseconds unfilteredFlushSpacing = 10s;

} // namespace

DNSProxyProvider::DNSProxyProvider(DNSProxyConfig config, Environment environment, QObject* parent)
    : QObject(parent)
    , m_config(std::move(config))
    , m_env(std::move(environment))
    , m_log(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"))
{
    m_pathDebounce.setSingleShot(true);
    m_unfilteredFlushLater.setSingleShot(true);
    connect(&m_unfilteredFlushLater, &QTimer::timeout, this, [this] {
        m_lastUnfilteredFlush = std::chrono::steady_clock::now();
        endFallback(false);
    });
    connect(&m_pathDebounce, &QTimer::timeout, this, [this] { evaluatePath(m_pendingSatisfied, m_pendingInterfaces, m_pendingRoutes); });
    connect(&m_flow, &UdpFlow::readyRead, this, [this] { handleDatagrams(m_flow); });
    connect(&m_flow6, &UdpFlow::readyRead, this, [this] { handleDatagrams(m_flow6); });
    for (size_t i = 0; i < m_aliases.size(); ++i) {
        UdpFlow& alias = m_aliases[i];
        alias.setTag(quint8(i + 1));
        connect(&alias, &UdpFlow::readyRead, this, [this, &alias] { handleDatagrams(alias); });
    }
    m_upkeep.setSingleShot(true);
    m_upkeep.setInterval(upkeepInterval);
    connect(&m_upkeep, &QTimer::timeout, this, [this] {
        LogRateLimiter::shared().reportDropped();
        giveMemoryBackWhenQuiet();
    });
    m_quietCheck.setSingleShot(true);
    connect(&m_quietCheck, &QTimer::timeout, this, &DNSProxyProvider::giveMemoryBackWhenQuiet);
}

void DNSProxyProvider::giveMemoryBackWhenQuiet()
{
    // The trim holds the allocator's lock for as long as it walks the free memory (hundreds of
    // milliseconds after a burst of TLS connections on a busy machine) and every query waits for
    // that lock, so it waits for a pause in the queries. Until then freed memory is used again,
    // and the allocator's limits set at start keep it from spreading.
    const auto quiet = std::chrono::steady_clock::now() - m_lastQuery;
    if (quiet < quietBeforeTrim) {
        m_quietCheck.start(std::chrono::duration_cast<std::chrono::milliseconds>(quietBeforeTrim - quiet) + 10ms);
        return;
    }
#ifdef __GLIBC__
    // Beside the event loop, one at a time: the command channel's timers keep running. A plain
    // thread: a Qt one opens a descriptor for its event loop as it starts, and aborts the whole
    // process when none is left.
    static std::atomic<bool> trimming{false};
    if (!trimming.exchange(true)) {
        try {
            std::thread([] {
                malloc_trim(0);
                trimming = false;
            }).detach();
        } catch (const std::system_error& error) {
            trimming = false;
            m_log.limited(LogLevel::Error, QStringLiteral("Cannot give freed memory back now: %1"), QString::fromLocal8Bit(error.what()));
        }
    }
#endif
}

void DNSProxyProvider::scheduleUpkeep()
{
    // Not restarted while pending, so steady traffic cannot put it off for good.
    if (!m_upkeep.isActive())
        m_upkeep.start(upkeepInterval);
}

DNSProxyProvider::~DNSProxyProvider() = default;

std::optional<QString> DNSProxyProvider::shared(const QString& key) const
{
    return m_env.sharedString ? m_env.sharedString(key) : std::nullopt;
}

DNSProxyProvider::FoundConfig DNSProxyProvider::findConfig() const
{
    FoundConfig found{shared(QStringLiteral("agh_client_id")), shared(QStringLiteral("device_id"))};
    if (!found.clientID)
        found = readConsoleUserConfig();
    return found;
}

DNSProxyProvider::FoundConfig DNSProxyProvider::readConsoleUserConfig() const
{
    const auto file = m_env.consoleUserConfig ? m_env.consoleUserConfig() : std::nullopt;
    if (!file || file->path.isEmpty()) {
        m_log.error(QStringLiteral("Cannot determine console user"));
        return {};
    }
    m_log.info(QStringLiteral("Reading config from: %1").arg(file->path));
    // The file belongs to the console user: it and its folders must be that user's (or root's),
    // with no link on the way, and it must be a dictionary.
    const auto values = readPropertyListStrings(file->path, file->owner);
    if (!values) {
        m_log.error(QStringLiteral("Failed to read config plist at %1").arg(file->path));
        return {};
    }
    const auto value = [&values](const char* key) -> std::optional<QString> {
        const auto it = values->constFind(QLatin1String(key));
        return it == values->cend() ? std::nullopt : std::optional(*it);
    };
    FoundConfig found{value("agh_client_id"), value("device_id")};
    // The ids let anyone use the user's filtering and speak for this device: only their tags
    // reach the journal.
    m_log.info(QStringLiteral("Loaded config from user plist — clientID: %1").arg(found.clientID ? logTag(*found.clientID) : QStringLiteral("nil")));
    return found;
}

QCoro::Task<QString> DNSProxyProvider::start()
{
    m_log.info(QStringLiteral("Starting DNS proxy"));
    const quint64 run = ++m_run;

    // The settings are files of a user's: read away from the loop that answers queries.
    QPointer<DNSProxyProvider> self(this);
    const auto readConfig = [this] { return findConfig(); };
    auto reading = offLoop(readConfig);
    const FoundConfig found = co_await reading;
    if (!self || run != m_run)
        co_return QStringLiteral("The DNS proxy was stopped while it was starting.");
    if (!found.clientID) {
        m_log.error(QStringLiteral("No AGH client ID found — cannot start proxy"));
        co_return QString::fromLatin1(noClientIDError);
    }
    QString error;
    auto resolver = DNSResolver::create(m_config.settings, *found.clientID, &error);
    if (!resolver) {
        m_log.error(error);
        co_return error;
    }
    resolver->setAskerLookup(m_env.askerOf);
    // The proxy answers this machine alone, whatever the firewall holds at the moment (before
    // the capture is placed, while another tool has removed it, after it is gone).
    if (const QString flowError = listen(m_flow, m_config.listen.address, m_config.listen.port);
        !flowError.isEmpty()) {
        const QString text = QStringLiteral("Cannot listen on %1 port %2: %3")
                                 .arg(m_config.listen.address.toString())
                                 .arg(m_config.listen.port)
                                 .arg(flowError);
        m_log.error(text);
        co_return text;
    }
    // Without it the capture leaves IPv6 queries alone; IPv4 is captured all the same.
    if (m_config.capture && m_config.listen6) {
        if (const QString error = listen(m_flow6, m_config.listen6->address, m_config.listen6->port);
            !error.isEmpty())
            m_log.error(QStringLiteral("Cannot listen on %1 port %2: %3")
                            .arg(m_config.listen6->address.toString())
                            .arg(m_config.listen6->port)
                            .arg(error));
    }
    if (m_config.capture) {
        for (size_t i = 0; i < m_aliases.size(); ++i) {
            const bool v4 = i < captureAliasPorts.size();
            // IPv6 ones only beside the IPv6 listener: without it IPv6 is left alone. A family
            // missing one is left without slots (see SocketCapture).
            if (!v4 && !m_flow6.isOpen())
                break;
            const quint16 port = captureAliasPorts[i % captureAliasPorts.size()];
            const QHostAddress every(v4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6);
            if (const QString error = listen(m_aliases[i], every, port); !error.isEmpty()) {
                m_log.error(QStringLiteral("Cannot listen on %1 port %2: %3").arg(every.toString()).arg(port).arg(error));
            }
        }
    }
    m_resolver = resolver;
    connect(resolver.get(), &DNSResolver::filteringResolverAnswersChanged, this, [this](bool answers, const QString& reason) {
        if (answers) {
            endFallback();
            return;
        }
        ++m_fallbackTurn;
        emit answersFromFallbackChanged(true, reason);
    });
    // Public answers went out while the state stayed: the system's cache may keep them too.
    connect(resolver.get(), &DNSResolver::unfilteredAnswersDropped, this, [this] { flushUnfilteredAnswers(); });

    std::optional<QString> deviceID = found.deviceID;
    const auto readDeviceID = [this] { return shared(QString::fromLatin1("device_id")); };
    if (!deviceID) {
        auto readingDeviceID = offLoop(readDeviceID);
        deviceID = co_await readingDeviceID;
        if (!self || run != m_run)
            co_return QStringLiteral("The DNS proxy was stopped while it was starting.");
    }
    m_cachedDeviceID = deviceID;
    if (!deviceID) {
        m_log.error(QStringLiteral("WS: No deviceID found — monitor will NOT start"));
    } else if (!parseUuid(*deviceID)) {
        // The id is sent as a header line: only the 36 characters of a UUID may go there.
        m_log.error(QStringLiteral("WS: deviceID is not a UUID — monitor will NOT start"));
    } else {
        startMonitor(*deviceID);
    }

    if (m_env.notifyCenter) {
        if (m_notifyToken >= 0)
            m_env.notifyCenter->removeObserver(m_notifyToken);
        m_notifyToken = m_env.notifyCenter->observe(QString::fromLatin1(flushNotification), this, [this] { handleFlushRequest(); });
        m_log.info(QStringLiteral("Registered notification observer for DNS cache flush in %1").arg(m_env.notifyCenter->directory()));
    }

    m_pathMonitorActive = true;
    followUpstreamRoutes();
    if (m_env.startPathMonitor)
        m_env.startPathMonitor();
    // Not awaited: a start (and the capture placed after it) never waits for the network. Queries
    // are answered meanwhile; the warm-up only opens the resolvers' connections ahead of them.
    startWarmUp();

    m_log.info(QStringLiteral("DNS proxy started with client: %1").arg(logTag(*found.clientID)));
    co_return QString();
}

void DNSProxyProvider::startMonitor(const QString& deviceID)
{
    m_log.notice(QStringLiteral("WS: Starting monitor with deviceID: %1").arg(logTag(deviceID)));
    if (m_wsMonitor) {
        m_wsMonitor->disconnect();
        m_wsMonitor->deleteLater();
    }
    const Settings& s = m_config.settings;
    m_wsMonitor = new WebSocketMonitor(deviceID, {s.webSocketHost, s.webSocketAddress, quint16(s.webSocketPort)}, this);
    m_wsMonitor->onFlushDNS = [self = QPointer<DNSProxyProvider>(this)] {
        if (self)
            self->handleFlushRequest();
    };
    m_wsMonitor->start();
}

QCoro::Task<> DNSProxyProvider::stop(int reason)
{
    m_log.info(QStringLiteral("Stopping DNS proxy, reason: %1").arg(reason));
    ++m_run;
    if (m_env.notifyCenter)
        m_env.notifyCenter->removeEveryObserver(this);
    m_notifyToken = -1;
    m_pathMonitorActive = false;
    m_pathDebounce.stop();
    m_unfilteredFlushLater.stop();
    if (m_env.stopPathMonitor)
        m_env.stopPathMonitor();

    QPointer<DNSProxyProvider> self(this);
    std::optional<QString> storedDeviceID;
    if (isCriticalStopReason(reason)) {
        const auto readDeviceID = [this] { return shared(QString::fromLatin1("device_id")); };
        auto reading = offLoop(readDeviceID);
        storedDeviceID = co_await reading;
        if (!self)
            co_return;
    }
    const bool due = storedDeviceID.has_value();
    if (!due) {
        if (m_wsMonitor)
            m_wsMonitor->disconnect();
        finishStop();
        co_return;
    }
    if (m_wsMonitor)
        m_wsMonitor->stop();
    const QString deviceID = m_cachedDeviceID.value_or(*storedDeviceID);
    const Settings settings = m_config.settings;
    co_await sendDyingBreath(settings.backendURL, settings.anonKey, deviceID, stopReasonName(reason), QStringLiteral("critical"));
    if (!self)
        co_return;
    finishStop();
}

void DNSProxyProvider::finishStop()
{
    if (m_resolver)
        m_resolver->shutDownFilteringSession();
    m_resolver.reset();
    m_flow.close();
    m_flow6.close();
    for (UdpFlow& alias : m_aliases)
        alias.close();
}

QCoro::Task<> DNSProxyProvider::sleep()
{
    m_log.info(QStringLiteral("System going to sleep"));
    if (m_wsMonitor)
        m_wsMonitor->disconnect();
    if (m_resolver)
        m_resolver->shutDownFilteringSession();
    co_return;
}

void DNSProxyProvider::wake()
{
    m_log.info(QStringLiteral("System waking up"));
    if (m_wsMonitor)
        m_wsMonitor->restart();
    if (m_resolver)
        m_resolver->renewFilteringSession();
    startWarmUp();
}

QCoro::Task<> DNSProxyProvider::startWarmUp()
{
    QPointer<DNSProxyProvider> self(this);
    if (auto resolver = m_resolver)
        co_await resolver->warmUpConnections();
    // The resolvers' host names are looked up by now.
    if (self)
        followUpstreamRoutes();
}

void DNSProxyProvider::followUpstreamRoutes()
{
    if (m_env.followRoutesTo && m_resolver && m_pathMonitorActive)
        m_env.followRoutesTo(m_resolver->upstreamAddresses());
}

QCoro::Task<> DNSProxyProvider::handleFlushRequest()
{
    if (m_resolver)
        m_resolver->clearCache();
    // One run of the system's tool at a time and at most one more after it: a burst of requests
    // runs it twice at the most, and the last run starts after the last request.
    if (!m_flushRuns.begin())
        co_return;
    QPointer<DNSProxyProvider> self(this);
    do {
        if (m_env.flushSystemDNSCache) {
            const SystemToolResult flushed = co_await m_env.flushSystemDNSCache();
            if (!self)
                co_return;
            logSystemFlush(flushed);
        }
    } while (m_flushRuns.again());
}

void DNSProxyProvider::logSystemFlush(const SystemToolResult& flushed) const
{
    if (flushed.command.isEmpty())
        return; // no cache runs here, which the flush tool said once
    if (flushed.succeeded())
        m_log.info(QStringLiteral("Flushed the system DNS cache (%1)").arg(flushed.command));
    else
        m_log.error(QStringLiteral("System DNS cache flush failed (%1): %2")
                        .arg(flushed.command, flushed.error.isEmpty() ? QStringLiteral("exit code %1").arg(flushed.exitCode) : flushed.error));
}

QCoro::Task<> DNSProxyProvider::endFallback(bool said)
{
    // The resolver has dropped its unfiltered answers; the system's own cache may still hold
    // some it had from here. Filtering is said to be back only once they are gone too.
    const quint64 turn = said ? ++m_fallbackTurn : m_fallbackTurn;
    const quint64 run = m_run;
    QPointer<DNSProxyProvider> self(this);
    if (m_env.flushSystemDNSCache) {
        const SystemToolResult flushed = co_await m_env.flushSystemDNSCache();
        if (!self)
            co_return;
        logSystemFlush(flushed);
    }
    // A new fallback or a stop meanwhile has the last word.
    if (said && turn == m_fallbackTurn && run == m_run)
        emit answersFromFallbackChanged(false, {});
}

void DNSProxyProvider::flushUnfilteredAnswers()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_lastUnfilteredFlush || now - *m_lastUnfilteredFlush >= unfilteredFlushSpacing) {
        m_lastUnfilteredFlush = now;
        endFallback(false);
        return;
    }
    if (!m_unfilteredFlushLater.isActive())
        m_unfilteredFlushLater.start(std::chrono::ceil<std::chrono::milliseconds>(unfilteredFlushSpacing - (now - *m_lastUnfilteredFlush)));
}

QString DNSProxyProvider::listen(UdpFlow& flow, const QHostAddress& address, quint16 port)
{
    const QString error = flow.open(address, port, UdpFlow::Senders::Loopback, m_env.crowdProgram);
    if (error.isEmpty() || m_env.crowdProgram < 0)
        return error;
    // One queue for all is what the port had before: it still answers everyone.
    m_log.error(QStringLiteral("A flood on %1 port %2 may crowd out other users' queries: %3").arg(address.toString()).arg(port).arg(error));
    return flow.open(address, port, UdpFlow::Senders::Loopback);
}

void DNSProxyProvider::handleDatagrams(UdpFlow& flow)
{
    m_lastQuery = std::chrono::steady_clock::now();
    // The replies and the queries to the resolvers made for everything read here leave
    // together once it is all handled.
    WriteBatch batch;
    const QString readError = flow.readDatagrams([this, &flow](QByteArrayView datagram, const UdpEndpoint& from) {
        const auto resolver = m_resolver;
        if (!resolver)
            return; // stopping: no reply
        // Anything but a well-formed query is answered here and goes no further: not to the
        // cache, not to a resolver, never to the server it was sent to (which would carry any
        // user's datagrams past their own firewall, and a lenient server would answer whatever
        // question it finds unfiltered). Who sends what is not DNS at all may be said.
        const dns::QueryVerdict verdict = dns::checkQuery(datagram);
        if (verdict != dns::QueryVerdict::Query && m_env.sawNotDns && !dns::couldBeDnsMessage(datagram))
            m_env.sawNotDns(from);
        switch (verdict) {
        case dns::QueryVerdict::Query:
            break;
        case dns::QueryVerdict::FormatError:
            write(dns::makeErrorReply(datagram, dns::formatError), from);
            return;
        case dns::QueryVerdict::NotImplemented:
            write(dns::makeNotImplementedReply(datagram), from);
            return;
        case dns::QueryVerdict::BadVersion:
            write(dns::makeBadVersionReply(datagram), from);
            return;
        case dns::QueryVerdict::Drop:
            // Too short to be a query: the empty datagram its failed resolution would give. A
            // response is never answered (two servers would answer each other for good).
            if (datagram.size() < dns::headerSize)
                write(QByteArray(), from);
            return;
        }
        if (m_env.answerLocally) {
            if (auto local = m_env.answerLocally(datagram)) {
                dns::fitToQuery(*local, datagram); // its OPT record, like every other reply
                write(std::move(*local), from);
                return;
            }
        }
        // Hits are answered here; a miss goes to the network in a task of its own.
        if (auto hit = resolver->cachedAnswer(datagram)) {
            write(std::move(*hit), from);
            return;
        }
        scheduleUpkeep();
        [](QPointer<DNSProxyProvider> self, std::shared_ptr<DNSResolver> resolver, QByteArray query,
           UdpEndpoint from) -> QCoro::Task<> {
            const DnsOutcome outcome = co_await DNSResolver::resolve(resolver, query, &from);
            if (!self)
                co_return;
            if (outcome.ok()) {
                self->write(*outcome.reply, from);
            } else {
                // Refusals for want of room are said by the resolver, once per episode.
                if (!outcome.refused)
                    self->m_log.limited(LogLevel::Error, QStringLiteral("DNS resolution failed: %1"), outcome.error);
                self->write(dns::makeServFailReply(query), from);
            }
        }(this, resolver, datagram.toByteArray(), from);
    });
    // The socket is the whole machine's DNS: it is read again whatever happened.
    if (!readError.isEmpty())
        m_log.limited(LogLevel::Error, QStringLiteral("Flow read error: %1"), readError);
}

void DNSProxyProvider::write(QByteArray reply, const UdpEndpoint& to)
{
    // A reply leaves by the socket its query came in on, the one of its address family.
    UdpFlow& flow = to.via > 0 && to.via <= m_aliases.size()           ? m_aliases[to.via - 1]
                    : to.storage.ss_family == AF_INET6 && m_flow6.isOpen() ? m_flow6
                                                                            : m_flow;
    if (!WriteBatch::isOpen()) {
        if (const QString error = flow.writeDatagram(reply, to); !error.isEmpty())
            m_log.limited(LogLevel::Error, QStringLiteral("Flow write error: %1"), error);
        return;
    }
    flow.queueDatagram(std::move(reply), to);
    // A few at a time, so the first clients have their answers while the rest are made.
    if (flow.queuedCount() >= repliesPerWrite) {
        flushReplies();
        return;
    }
    if (std::exchange(m_repliesQueued, true))
        return;
    WriteBatch::defer(this, [this] {
        m_repliesQueued = false;
        flushReplies();
    });
}

void DNSProxyProvider::flushReplies()
{
    const auto flush = [this](UdpFlow& flow) {
        if (flow.queuedCount() == 0)
            return;
        if (const QString error = flow.flush(); !error.isEmpty())
            m_log.limited(LogLevel::Error, QStringLiteral("Flow write error: %1"), error);
    };
    for (UdpFlow* flow : {&m_flow, &m_flow6})
        flush(*flow);
    for (UdpFlow& alias : m_aliases)
        flush(alias);
}

void DNSProxyProvider::handlePathUpdate(bool satisfied, const QStringList& interfaces, const QList<PathMonitor::Route>& routes)
{
    if (!m_pathMonitorActive)
        return;
    m_pendingSatisfied = satisfied;
    m_pendingInterfaces = interfaces;
    m_pendingRoutes = routes;
    m_pathDebounce.start(m_env.pathDebounce);
}

namespace {

// Whether a destination known before is routed another way now (one newly followed is not).
bool routesMoved(const QList<PathMonitor::Route>& before, const QList<PathMonitor::Route>& now)
{
    return std::any_of(now.cbegin(), now.cend(), [&before](const PathMonitor::Route& route) {
        return std::any_of(before.cbegin(), before.cend(), [&route](const PathMonitor::Route& old) {
            return old.destination == route.destination && old != route;
        });
    });
}

} // namespace

void DNSProxyProvider::evaluatePath(bool satisfied, const QStringList& interfaces, const QList<PathMonitor::Route>& routes)
{
    if (!satisfied) {
        m_log.info(QStringLiteral("Network lost"));
        m_lastPathInterfaces.clear();
        m_lastRoutes.clear();
        if (m_wsMonitor)
            m_wsMonitor->disconnect();
        if (m_resolver)
            m_resolver->shutDownFilteringSession();
        return;
    }
    const QSet<QString> names(interfaces.cbegin(), interfaces.cend());
    const bool sameInterfaces = !m_lastPathInterfaces.isEmpty() && m_lastPathInterfaces == names;
    // A tunnel's address comes before its routes: the routes moving later is a change of its own.
    const bool moved = routesMoved(m_lastRoutes, routes);
    m_lastRoutes = routes;
    if (sameInterfaces && !moved)
        return;
    if (sameInterfaces)
        m_log.info(QStringLiteral("Network route changed"));
    else
        m_log.info(m_lastPathInterfaces.isEmpty() ? QStringLiteral("Network restored") : QStringLiteral("Network interface changed"));
    m_lastPathInterfaces = names;
    if (m_wsMonitor)
        m_wsMonitor->restart();
    if (m_resolver)
        m_resolver->renewSessions();
    startWarmUp();
}

} // namespace quelmo
