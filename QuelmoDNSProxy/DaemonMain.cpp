#include "DaemonMain.h"

#include "BootstrapResolver.h"
#include "CaptureCheck.h"
#include "CapturingProvider.h"
#include "ConsoleUser.h"
#include "DNSProxyProvider.h"
#include "DnsCapture.h"
#include "NotDnsSenders.h"
#include "SocketCapture.h"
#include "FlushTool.h"
#include "HttpSession.h"
#include "InstanceLock.h"
#include "NotifyCenter.h"
#include "PathMonitor.h"
#include "ProviderHost.h"
#include "ProviderStateReport.h"
#include "ServiceWatchdog.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <sys/socket.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

namespace quelmo {

namespace {

// The user whose files the daemon reads: the one whose configuration the host runs with, else
// (one fixed configuration folder) the console user. A daemon run as root has a console user
// only when someone is at the console (or ran it through sudo): root itself is nobody's.
std::optional<ConsoleUser> configurationUser(const ProviderHost* host)
{
    if (host && host->owner())
        return host->owner();
    ConsoleUser::Sources sources;
    sources.useProcessUser = ::geteuid() != 0;
    return ConsoleUser::current(sources);
}

std::optional<DNSProxyProvider::Environment::UserFile> userSharedFile(const ProviderHost* host)
{
    const auto user = configurationUser(host);
    if (!user || user->name.isEmpty() || user->home.isEmpty())
        return std::nullopt;
    return DNSProxyProvider::Environment::UserFile{SharedDefaults::pathInHome(user->home), user->uid};
}

// The app group's shared settings as this process sees them: the configured file, else the
// file of the user the daemon runs as; a daemon running as root reads the file of the user whose
// configuration it follows.
std::function<std::optional<QString>(const QString&)> sharedSettings(const DNSProxyConfig& config, ProviderHost* const& host)
{
    if (!config.sharedDefaultsFile.isEmpty()) {
        return [path = config.sharedDefaultsFile](const QString& key) {
            return readPropertyListString(path, key, uint(::geteuid()));
        };
    }
    if (::geteuid() != 0) {
        return [](const QString& key) { return SharedDefaults::shared().string(key); };
    }
    return [&host](const QString& key) -> std::optional<QString> {
        const auto file = userSharedFile(host);
        return file ? readPropertyListString(file->path, key, file->owner) : std::nullopt;
    };
}

// The longest a start may hold up boot before the service says it is ready all the same.
constexpr std::chrono::seconds readyWithin(10);

int fail(const QString& message)
{
    std::fprintf(stderr, "quelmo-dnsproxy: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int runDNSProxyDaemon(int argc, char** argv)
{
#ifdef __GLIBC__
    // Qt runs each network manager's HTTP in a thread of its own and the HTTP session takes a
    // fresh manager every 64 TLS handshakes, so upstreams that close their connections make a
    // new thread every few hundred milliseconds. With an arena per thread the allocator spread
    // that churn over half a dozen heaps. Fixed limits also stop it from raising the mmap and
    // trim thresholds after one large buffer, which left freed memory at the top of the heap.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quelmo-dnsproxy"));
    // Pinged from the loop that answers the queries: a loop that hangs gets the service restarted.
    ServiceWatchdog watchdog;

    DNSProxyConfig config;
    bool captureFlag = false;
    bool releaseCapture = false;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            std::fputs(qPrintable(DNSProxyConfig::helpText()), stdout);
            return 0;
        }
        if (argument == QLatin1String("--config") && i + 1 < arguments.size()) {
            QString error;
            config = DNSProxyConfig::load(arguments[++i], &error);
            if (!error.isEmpty())
                return fail(error);
        } else if (argument == QLatin1String("--capture")) {
            captureFlag = true;
        } else if (argument == QLatin1String("--release-capture")) {
            releaseCapture = true;
        } else {
            return fail(QStringLiteral("unknown argument: %1 (see --help)").arg(argument));
        }
    }
    config.capture = config.capture || captureFlag;
    if (const QString error = config.captureError(); !error.isEmpty())
        return fail(error);
    const QString providerStateDir = config.providerStateDir.isEmpty() ? defaultProviderStateDirectory() : config.providerStateDir;
    DnsCapture capture;
    const bool touchesTable = releaseCapture || config.capture;
    // Before anything of a running copy is touched. Its table: one lock per table in this network
    // namespace, in the one folder whatever the settings say (a copy with settings of its own
    // fights over the same table). Its state file: the state folder's lock.
    std::optional<InstanceLock> tableLock;
    if (touchesTable) {
        tableLock.emplace(QDir(defaultProviderStateDirectory()).filePath(capture.lockName()));
        if (tableLock->outcome() == InstanceLock::Outcome::Taken)
            return fail(tableLock->takenMessage());
        if (tableLock->outcome() == InstanceLock::Outcome::Unavailable)
            std::fprintf(stderr, "quelmo-dnsproxy: running without the capture's one-copy lock: %s\n", qPrintable(tableLock->error()));
    }
    const InstanceLock lock(providerLockFile(providerStateDir, SystemConfigKind::DNSProxy));
    if (lock.outcome() == InstanceLock::Outcome::Taken)
        return fail(lock.takenMessage());
    if (lock.outcome() == InstanceLock::Outcome::Unavailable)
        std::fprintf(stderr, "quelmo-dnsproxy: running without the one-copy lock: %s\n", qPrintable(lock.error()));
    if (touchesTable) {
        // Also what a start does first: a table left by a run that was killed brings the
        // machine's DNS to nobody.
        const QString error = capture.remove();
        if (!error.isEmpty())
            std::fprintf(stderr, "quelmo-dnsproxy: cannot remove the DNS capture: %s\n", qPrintable(error));
        // The programs went with the run that placed them; what it left connected to the proxy's
        // ports would ask nobody.
        SocketCapture::endAliasedSockets({config.listen, config.listen6, captureAliasPorts, captureAliasPorts});
        if (releaseCapture)
            return error.isEmpty() ? 0 : 1;
    }
    // Loaded while this is the one thread, then CAP_PERFMON goes for good, and CAP_BPF too where
    // the kernel lets the loaded programs be attached without it: the daemon parses DNS and DoH
    // data from the network. Which went is said in the log.
    SocketCapture sockets(config.captureCgroup);
    if (config.capture) {
        sockets.load(); // a failure is said when the capture is placed
        sockets.dropLoadingPrivileges();
    }
    if (!config.caFile.isEmpty() && !HttpSession::addTrustedCaFile(config.caFile))
        return fail(QStringLiteral("caFile: no certificate could be read from %1").arg(config.caFile));

    // Set once the host exists; the provider only asks for files after the host started it.
    ProviderHost* host = nullptr;
    PathMonitor pathMonitor;
    DNSProxyProvider::Environment environment;
    environment.sharedString = sharedSettings(config, host);
    environment.consoleUserConfig = [&host] { return userSharedFile(host); };
    const auto flushSystemDNSCache = [command = QProcess::splitCommand(config.flushTool)] { return runFlushTool(command); };
    environment.flushSystemDNSCache = flushSystemDNSCache;
    CaptureCheck check(config.settings);
    // The console user's programs are probed too (another tool may redirect that user's DNS alone).
    check.setProbeUser([&host]() -> std::optional<CaptureCheck::ProbeUser> {
        ConsoleUserWatcher* const console = host ? host->consoleWatcher() : nullptr;
        const std::optional<ConsoleUser> user = console ? console->user() : configurationUser(host);
        if (!user)
            return std::nullopt;
        return CaptureCheck::ProbeUser{user->uid, user->name};
    });
    const bool capturing = config.capture;
    if (capturing) {
        environment.answerLocally = [&check](QByteArrayView query) { return check.answer(query); };
        BootstrapResolver::setSocketMark(DnsCapture::exemptMark);
    }
    environment.notifyCenter = &NotifyCenter::instance();
    environment.startPathMonitor = [&pathMonitor] { pathMonitor.start(); };
    environment.stopPathMonitor = [&pathMonitor] { pathMonitor.cancel(); };
    environment.followRoutesTo = [&pathMonitor](const QStringList& destinations) { pathMonitor.followRoutesTo(destinations); };

    const ListenAddress listen = config.listen;
    NotDnsSenders notDns([&sockets](const UdpEndpoint& from) -> std::optional<NotDnsSenders::Sender> {
        const std::optional<SocketCapture::Sender> sender = sockets.senderOf(from);
        if (!sender)
            return std::nullopt;
        return NotDnsSenders::Sender{sender->uid, sender->program, sender->pid};
    });
    if (capturing)
        environment.sawNotDns = [&notDns](const UdpEndpoint& from) { notDns.saw(from); };
    // The owner of the asking socket: as the capture's programs noted it, else by the kernel's
    // list of sockets (it needs no capture).
    environment.askerOf = [&sockets](const UdpEndpoint& from) { return sockets.askerOf(from); };
    // A user flooding the proxy waits in a queue of its own at each port, which the programs choose.
    if (capturing)
        environment.crowdProgram = sockets.crowdProgram();
    const QString systemConfigDir = config.systemConfigDir;
    const QString stateDir = config.stateDir;
    const QString stateFile = providerStateFile(providerStateDir, SystemConfigKind::DNSProxy);
    DNSProxyProvider provider(std::move(config), std::move(environment));
    // A test query lost while the proxy's queues overflowed may have been crowded out by a flood.
    check.setDroppedDatagrams([&provider] { return provider.droppedDatagrams(); });
    QObject::connect(&pathMonitor, &PathMonitor::pathChanged, &provider, [&provider](const PathMonitor::Path& path) {
        provider.handlePathUpdate(path.status == PathMonitor::Status::Satisfied, path.interfaces, path.routes);
    });
    ReportingProvider* reporter = nullptr;
    CapturingProvider::Environment captureEnvironment;
    captureEnvironment.flushSystemDNSCache = flushSystemDNSCache;
    captureEnvironment.listeners = [&provider, ipv4 = listen.address] {
        return DnsCapture::Targets{{ipv4, provider.listenPort()}, provider.ipv6Listener(), provider.aliasPorts(AF_INET), provider.aliasPorts(AF_INET6)};
    };
    captureEnvironment.attachSockets = [&sockets](const DnsCapture::Targets& targets) { return sockets.attach(targets); };
    captureEnvironment.detachSockets = [&sockets] { sockets.detach(); };
    // A socket held to a device is sent to that device's own address: known as devices change.
    QObject::connect(&pathMonitor, &PathMonitor::pathChanged, &provider, [&sockets] { sockets.refreshDevices(); });
    captureEnvironment.hasIPv6 = [] {
        const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe >= 0)
            ::close(probe);
        return probe >= 0;
    };
    captureEnvironment.report = [&reporter](const QString& problem) {
        if (reporter)
            reporter->setProblem(problem);
    };
    CapturingProvider capturing_(provider, capture, check, std::move(captureEnvironment));
    QObject::connect(&pathMonitor, &PathMonitor::pathChanged, &capturing_, &CapturingProvider::pathChanged);
    Provider& serving = capturing ? static_cast<Provider&>(capturing_) : static_cast<Provider&>(provider);
    ReportingProvider reporting(serving, stateFile);
    reporter = &reporting;
    QObject::connect(&provider, &DNSProxyProvider::answersFromFallbackChanged, &provider,
                     [&reporting](bool fallback, const QString& reason) { reporting.setFallback(fallback, reason); });
    const auto running = ProviderHost::forDaemon(systemConfigDir, stateDir, SystemConfigKind::DNSProxy, reporting);
    host = running.get();
    // Flush requests are taken from the user at the console (and root), from no one else.
    if (ConsoleUserWatcher* console = host->consoleWatcher()) {
        QObject::connect(console, &ConsoleUserWatcher::userChanged, &NotifyCenter::instance(), [console] {
            NotifyCenter::instance().setAdmittedUser(console->user() ? std::optional(console->user()->uid) : std::nullopt);
        });
    }
    // The service manager holds back what waits for name resolution, and logins, until whom to
    // protect is decided and, when someone is, the capture is placed. A start that never ends (a
    // home folder that hangs) holds them up no longer than `readyWithin`.
    watchdog.readyWithin(readyWithin, QStringLiteral("Protection has not started within %1 s: ready without the DNS capture, "
                                                     "which is placed once it starts")
                                          .arg(readyWithin.count()));
    QObject::connect(&capturing_, &CapturingProvider::placed, &watchdog, &ServiceWatchdog::ready);
    QObject::connect(host, &ProviderHost::settled, &watchdog, &ServiceWatchdog::ready);
    host->run();
    return app.exec();
}

} // namespace quelmo
