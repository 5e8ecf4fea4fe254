#pragma once

#include "DNSResolver.h"
#include "FlushTool.h"
#include "PathMonitor.h"
#include "Logger.h"
#include "ProviderHost.h"
#include "ProxyConfig.h"
#include "RunOnce.h"
#include "UdpFlow.h"

#include <array>
#include "WebSocketMonitor.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelmo {

class NotifyCenter;

// The DNS proxy: from start to stop it answers every DNS datagram on the listen address through
// its resolver, runs the command channel when a device id is known, flushes on request,
// follows the network path, sleep and wake, and reports a critical stop to the backend.
class DNSProxyProvider : public QObject, public Provider {
    Q_OBJECT
public:
    static constexpr const char* flushNotification = "com.quelmo.mac.flushDNSCache";

    // What the provider needs of the machine; the program wires the system's own pieces.
    struct Environment {
        // The app group's shared settings; none = the store is absent. Called off the event
        // loop (as is consoleUserConfig), while no start or stop of the host runs beside it.
        std::function<std::optional<QString>(const QString& key)> sharedString;
        // The console user's property-list file and that user's id, or none when there is no
        // console user.
        struct UserFile {
            QString path;
            uint owner = 0;
        };
        std::function<std::optional<UserFile>()> consoleUserConfig;
        // Makes the system forget its cached DNS answers; done when the tool has exited, with
        // what was run and how it ended.
        std::function<QCoro::Task<SystemToolResult>()> flushSystemDNSCache;
        NotifyCenter* notifyCenter = nullptr;
        std::chrono::milliseconds pathDebounce{200};
        // The path monitor runs from the end of a start (delivering the current path first)
        // to the stop.
        std::function<void()> startPathMonitor;
        std::function<void()> stopPathMonitor;
        // The destinations whose routes the path updates carry: the resolvers' addresses, given
        // at start and again once a warm-up has looked them up.
        std::function<void(const QStringList& destinations)> followRoutesTo;
        // Answers a query before the cache and the resolvers see it, or gives none (the
        // machine's check of its own resolution path).
        std::function<std::optional<QByteArray>(QByteArrayView query)> answerLocally;
        // A datagram that cannot be a DNS message came from `from`; it was answered here as every
        // other is, and goes nowhere else (see NotDnsSenders).
        std::function<void(const UdpEndpoint& from)> sawNotDns;
        // The user whose socket sent a query from `from`, when it can be told (see
        // DNSResolver's slots); asked only while the slots run short.
        std::function<std::optional<uint>(const UdpEndpoint& from)> askerOf;
        // Sorts what arrives at each listening port into everyone's queue and the crowd's (see
        // UdpFlow::open); -1: one queue per port.
        int crowdProgram = -1;
    };

    DNSProxyProvider(DNSProxyConfig config, Environment environment, QObject* parent = nullptr);
    ~DNSProxyProvider() override;

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;
    QCoro::Task<> sleep() override;
    void wake() override;

    // A network path update; evaluated once updates settle. The sessions to the resolvers are
    // renewed when the interfaces changed or a route to a resolver moved (device, gateway or
    // source address): connections made before may be sent from an address no longer carried.
    void handlePathUpdate(bool satisfied, const QStringList& interfaces, const QList<PathMonitor::Route>& routes = {});
    QCoro::Task<> handleFlushRequest();

    DNSResolver* resolver() const { return m_resolver.get(); }
    WebSocketMonitor* wsMonitor() const { return m_wsMonitor; }
    const std::optional<QString>& cachedDeviceID() const { return m_cachedDeviceID; }
    quint16 listenPort() const { return m_flow.localPort(); }
    // A capturing proxy's alias ports on every address of a family (loopback-origin only); zeros: none.
    std::array<quint16, 8> aliasPorts(int family) const
    {
        std::array<quint16, 8> ports{};
        const size_t first = family == AF_INET ? 0 : ports.size();
        for (size_t i = 0; i < ports.size(); ++i)
            ports[i] = m_aliases[first + i].localPort();
        return ports;
    }
    // Datagrams its sockets dropped unread so far (a flood fills their queues faster than they are read).
    quint64 droppedDatagrams() const
    {
        quint64 dropped = m_flow.droppedDatagrams() + m_flow6.droppedDatagrams();
        for (const UdpFlow& alias : m_aliases)
            dropped += alias.droppedDatagrams();
        return dropped;
    }
    // Where a capturing proxy takes IPv6 queries (its port may be one the system picked), if it does.
    std::optional<ListenAddress> ipv6Listener() const
    {
        return m_flow6.isOpen() ? std::optional(ListenAddress{m_config.listen6->address, m_flow6.localPort()}) : std::nullopt;
    }

    static constexpr const char* noClientIDError = "No AGH client ID configured. Complete onboarding first.";

signals:
    // Whether answers come from the fallback chain, the filtering resolver failing, and why
    // (DNSResolver::fallbackReason; said again when the reason changes). False comes only once
    // no unfiltered answer is cached, here or in the system's cache.
    void answersFromFallbackChanged(bool fallback, const QString& reason);

private:
    struct FoundConfig {
        std::optional<QString> clientID;
        std::optional<QString> deviceID;
    };
    // These read users' files: they run away from the event loop.
    std::optional<QString> shared(const QString& key) const;
    FoundConfig findConfig() const;
    FoundConfig readConsoleUserConfig() const;
    QCoro::Task<> startWarmUp();
    // `said`: a fallback the state said ends (else only answers of one went out).
    QCoro::Task<> endFallback(bool said = true);
    // The same without a state change, spaced out (see `m_unfilteredFlushLater`).
    void flushUnfilteredAnswers();
    void logSystemFlush(const SystemToolResult& flushed) const;
    void startMonitor(const QString& deviceID);
    void handleDatagrams(UdpFlow& flow);
    // Opens `flow` on this machine's loopback senders, with the crowd's queue where it can be had.
    QString listen(UdpFlow& flow, const QHostAddress& address, quint16 port);
    // Sends a reply, or queues it while a write batch is open (see WriteBatch).
    void write(QByteArray reply, const UdpEndpoint& to);
    void flushReplies();
    void evaluatePath(bool satisfied, const QStringList& interfaces, const QList<PathMonitor::Route>& routes);
    void followUpstreamRoutes();
    void finishStop();
    void scheduleUpkeep();
    void giveMemoryBackWhenQuiet();

    DNSProxyConfig m_config;
    Environment m_env;
    Logger m_log;
    std::shared_ptr<DNSResolver> m_resolver;
    QPointer<WebSocketMonitor> m_wsMonitor;
    std::optional<QString> m_cachedDeviceID;
    UdpFlow m_flow;
    UdpFlow m_flow6; // only while capturing: IPv6 queries are brought here
    // Only while capturing: one socket per server a socket asks, IPv4 ones first, each on every
    // address of its family (a socket held to a device is sent to that device's own address), so
    // each answer goes back from an alias of its own.
    std::array<UdpFlow, 2 * captureAliasPorts.size()> m_aliases;
    bool m_repliesQueued = false; // a flush of the flow waits for the write batch
    // Every start and stop begins a new run; a start that finds another run after an await
    // was overtaken by a stop and sets nothing up.
    quint64 m_run = 0;
    int m_notifyToken = -1;

    // A while after network work: counts of dropped log lines are said and, once no query has
    // come for a moment (`m_quietCheck` waits for it), freed memory goes back to the system.
    QTimer m_upkeep;
    QTimer m_quietCheck;
    std::chrono::steady_clock::time_point m_lastQuery;

    quint64 m_fallbackTurn = 0; // every start and end of a fallback
    // One name the filtering resolver never answers, asked every second while it answers the
    // rest, would flush the system's cache every second: flushes of public answers that went out
    // while the state stayed come at most once in a spacing, the last of a run at its end.
    QTimer m_unfilteredFlushLater;
    std::optional<std::chrono::steady_clock::time_point> m_lastUnfilteredFlush;
    RunOnce m_flushRuns;

    bool m_pathMonitorActive = false;
    QSet<QString> m_lastPathInterfaces;
    QTimer m_pathDebounce;
    QList<PathMonitor::Route> m_lastRoutes;
    bool m_pendingSatisfied = false;
    QStringList m_pendingInterfaces;
    QList<PathMonitor::Route> m_pendingRoutes;
};

} // namespace quelmo
