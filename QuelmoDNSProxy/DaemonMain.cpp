#include "DaemonMain.h"

#include "ConsoleUser.h"
#include "DNSProxyProvider.h"
#include "FlushTool.h"
#include "HttpSession.h"
#include "Logger.h"
#include "NotifyCenter.h"
#include "PathMonitor.h"
#include "ProviderHost.h"
#include "ProviderState.h"
#include "ResolvedDropIn.h"
#include "ServiceWatchdog.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>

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

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"));
    return logger;
}

// The proxy as the host runs it: while it serves, the system's resolver sends every lookup to it.
// The resolver is pointed away before the proxy stops answering, and at it only once it answers.
class ServingProvider : public Provider {
public:
    ServingProvider(DNSProxyProvider& proxy, ResolvedDropIn* dropIn) : m_proxy(proxy), m_dropIn(dropIn) {}

    QCoro::Task<QString> start() override
    {
        const QString error = co_await m_proxy.start();
        if (error.isEmpty() && m_dropIn) {
            const QString placed = co_await m_dropIn->place();
            if (placed.isEmpty())
                log().info(QStringLiteral("systemd-resolved sends the machine's lookups here (%1)").arg(m_dropIn->path()));
            else
                log().error(QStringLiteral("Cannot point systemd-resolved at the proxy: %1").arg(placed));
        }
        co_return error;
    }
    QCoro::Task<> stop(int reason) override
    {
        co_await release(m_dropIn);
        co_await m_proxy.stop(reason);
    }
    QCoro::Task<> sleep() override { return m_proxy.sleep(); }
    void wake() override { m_proxy.wake(); }

    static QCoro::Task<> release(ResolvedDropIn* dropIn)
    {
        if (!dropIn)
            co_return;
        const QString error = co_await dropIn->remove();
        if (!error.isEmpty())
            log().error(QStringLiteral("Cannot point systemd-resolved away from the proxy: %1").arg(error));
    }

private:
    DNSProxyProvider& m_proxy;
    ResolvedDropIn* m_dropIn;
};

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
    const ServiceWatchdog watchdog;

    DNSProxyConfig config;
    QString dropInDir;
    bool releaseResolver = false;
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
        } else if (argument == QLatin1String("--resolved-drop-in") && i + 1 < arguments.size()) {
            dropInDir = arguments[++i];
        } else if (argument == QLatin1String("--release-resolver")) {
            releaseResolver = true;
        } else {
            return fail(QStringLiteral("unknown argument: %1 (see --help)").arg(argument));
        }
    }
    if (!dropInDir.isEmpty())
        config.resolvedDropInDir = dropInDir;
    std::unique_ptr<ResolvedDropIn> dropIn;
    if (!config.resolvedDropInDir.isEmpty()) {
        dropIn = std::make_unique<ResolvedDropIn>(config.resolvedDropInDir, config.listen,
                                                  config.resolvedReloadTool.isEmpty()
                                                      ? ResolvedDropIn::defaultReloadCommand()
                                                      : QProcess::splitCommand(config.resolvedReloadTool));
    }
    // Also what a start does first: a drop-in left by a run that was killed points at nobody.
    QCoro::waitFor(ServingProvider::release(dropIn.get()));
    if (releaseResolver)
        return 0;
    if (!config.caFile.isEmpty() && !HttpSession::addTrustedCaFile(config.caFile))
        return fail(QStringLiteral("caFile: no certificate could be read from %1").arg(config.caFile));

    // Set once the host exists; the provider only asks for files after the host started it.
    ProviderHost* host = nullptr;
    PathMonitor pathMonitor;
    DNSProxyProvider::Environment environment;
    environment.sharedString = sharedSettings(config, host);
    environment.consoleUserConfig = [&host] { return userSharedFile(host); };
    environment.flushSystemDNSCache = [command = QProcess::splitCommand(config.flushTool)] { return runFlushTool(command); };
    environment.notifyCenter = &NotifyCenter::instance();
    environment.startPathMonitor = [&pathMonitor] { pathMonitor.start(); };
    environment.stopPathMonitor = [&pathMonitor] { pathMonitor.cancel(); };

    const QString systemConfigDir = config.systemConfigDir;
    const QString stateDir = config.stateDir;
    const QString stateFile = providerStateFile(
        config.providerStateDir.isEmpty() ? defaultProviderStateDirectory() : config.providerStateDir, SystemConfigKind::DNSProxy);
    DNSProxyProvider provider(std::move(config), std::move(environment));
    QObject::connect(&pathMonitor, &PathMonitor::pathChanged, &provider, [&provider](const PathMonitor::Path& path) {
        provider.handlePathUpdate(path.status == PathMonitor::Status::Satisfied, path.interfaces);
    });
    ServingProvider serving(provider, dropIn.get());
    ReportingProvider reporting(serving, stateFile);
    const auto running = ProviderHost::forDaemon(systemConfigDir, stateDir, SystemConfigKind::DNSProxy, reporting);
    host = running.get();
    // Flush requests are taken from the user at the console (and root), from no one else.
    if (ConsoleUserWatcher* console = host->consoleWatcher()) {
        QObject::connect(console, &ConsoleUserWatcher::userChanged, &NotifyCenter::instance(), [console] {
            NotifyCenter::instance().setAdmittedUser(console->user() ? std::optional(console->user()->uid) : std::nullopt);
        });
    }
    host->run();
    return app.exec();
}

} // namespace quelmo
