#include "ContentFilterDaemon.h"

#include <InstanceLock.h>
#include <ProviderStateReport.h>

#include <Logger.h>
#include <ServiceWatchdog.h>
#include <SystemConfigStore.h>

#include <QCoreApplication>

#include <cstdio>
#include <utility>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.contentfilter"), QStringLiteral("filter"));
    return logger;
}

void logRemoval(const QString& error)
{
    if (!error.isEmpty())
        log().error(QStringLiteral("Cannot remove the filter settings: %1").arg(error));
}

// Two reasons to look, as one: the timer's and a change that always looks win over an
// announcement, which may turn out to be our own repair's.
CheckCause stronger(std::optional<CheckCause> waiting, CheckCause cause)
{
    if (waiting == CheckCause::Timer || cause == CheckCause::Timer)
        return CheckCause::Timer;
    if (waiting == CheckCause::TablesChanged || cause == CheckCause::TablesChanged)
        return CheckCause::TablesChanged;
    return CheckCause::RulesetChanged;
}

// The longest a start is held before the service says it is ready all the same.
constexpr std::chrono::seconds readyWithin(10);

} // namespace

ContentFilterDaemon::ContentFilterDaemon(const NetfilterOptions& options, std::chrono::milliseconds checkInterval,
                                         std::function<void(const QString&)> report)
    : m_host(options), m_provider(m_host), m_report(std::move(report))
{
    m_host.setProvider(&m_provider);
    m_checks.setInterval(checkInterval);
    QObject::connect(&m_checks, &QTimer::timeout, &m_host, [this] { check(CheckCause::Timer); });
    QObject::connect(&m_monitor, &RulesetMonitor::changed, &m_host, [this] { check(CheckCause::RulesetChanged); });
    // A flushed or replaced legacy table is seen within a second, with no process started.
    m_legacyLook.setInterval(std::chrono::seconds(1));
    QObject::connect(&m_legacyLook, &QTimer::timeout, &m_host, [this] {
        if (m_checking || m_backoff.isActive())
            return;
        if (m_host.legacyTablesChanged())
            check(CheckCause::TablesChanged);
        else
            m_host.repairHeld();   // the last repair held until this look
    });
    m_backoff.setSingleShot(true);
    QObject::connect(&m_backoff, &QTimer::timeout, &m_host, [this] {
        if (const std::optional<CheckCause> waiting = std::exchange(m_checkAgain, std::nullopt))
            runCheck(*waiting);
    });
}

void ContentFilterDaemon::check(CheckCause cause)
{
    // One check at a time and at most one waiting: changes announced during a check (our own
    // repair's among them) need one more look, not one each.
    if (m_checking || m_backoff.isActive()) {
        m_checkAgain = stronger(m_checkAgain, cause);
        return;
    }
    if (cause == CheckCause::RulesetChanged && m_host.unchangedSinceInPlace()) {
        // Our own repair's announcement, and the repair held until now.
        m_host.repairHeld();
        return;
    }
    // Another program that puts its rule back ahead of our jump as soon as we mend it would keep
    // both busy for ever: its changes wait a little (the timer's look never does).
    if (const std::chrono::milliseconds wait = m_host.repairWait(); cause != CheckCause::Timer && wait.count() > 0) {
        m_checkAgain = cause;
        m_backoff.start(wait);
        return;
    }
    runCheck(cause);
}

void ContentFilterDaemon::runCheck(CheckCause cause)
{
    m_checking = true;
    QCoro::connect(m_host.checkSettings(cause), &m_host, [this](const QString& problem) {
        m_checking = false;
        // A stop may have come while the check waited its turn: it says nothing then.
        if (!m_checks.isActive()) {
            m_checkAgain.reset();
            return;
        }
        if (!m_host.lastCheckRepaired())
            m_host.repairHeld();
        if (m_report)
            m_report(problem);
        // A repair that failed or did not hold is tried again, whatever announces or not.
        if (m_host.lastCheckRepaired() && !problem.isEmpty())
            m_checkAgain = stronger(m_checkAgain, CheckCause::TablesChanged);
        if (const std::optional<CheckCause> again = std::exchange(m_checkAgain, std::nullopt))
            check(*again);
    });
}

QCoro::Task<QString> ContentFilterDaemon::start()
{
    // Legacy iptables announces nothing: its tables are looked at every second instead.
    // Watching starts before placing, so that no change after it goes unseen.
    m_host.repairHeld();
    const bool announced = co_await m_host.announcesChanges();
    m_host.setLegacyTables(!announced);
    if (announced)
        m_monitor.start();
    // A settings failure leaves nothing installed: the host undoes what it began.
    const QString error = co_await m_provider.startFilter();
    if (error.isEmpty()) {
        m_checks.start();
        if (!announced)
            m_legacyLook.start();
    } else {
        m_monitor.cancel();
    }
    co_return error;
}

QCoro::Task<> ContentFilterDaemon::stop(int reason)
{
    m_checks.stop();
    m_monitor.cancel();
    m_legacyLook.stop();
    m_backoff.stop();
    m_checkAgain.reset();
    co_await m_provider.stopFilter(reason);
    logRemoval(co_await m_host.removeSettings());
}

QCoro::Task<> ContentFilterDaemon::removeLeftovers()
{
    logRemoval(co_await m_host.removeSettings());
}

int runContentFilterDaemon(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Pinged from the loop that gives the queued connections their verdicts, once it is ready.
    ServiceWatchdog watchdog;
    QString configPath;
    bool releaseChains = false;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            std::fputs(qPrintable(ContentFilterConfig::helpText()), stdout);
            return 0;
        }
        if (argument == QLatin1String("--config") && i + 1 < arguments.size()) {
            configPath = arguments[++i];
        } else if (argument.startsWith(QLatin1String("--config="))) {
            configPath = argument.mid(9);
        } else if (argument == QLatin1String("--release-chains")) {
            releaseChains = true;
        } else {
            std::fprintf(stderr, "quelmo-contentfilter: unexpected argument %s\n\n%s", qPrintable(argument),
                         qPrintable(ContentFilterConfig::helpText()));
            return 2;
        }
    }

    ContentFilterConfig config;
    if (!configPath.isEmpty()) {
        QString error;
        config = ContentFilterConfig::load(configPath, &error);
        if (!error.isEmpty()) {
            std::fprintf(stderr, "quelmo-contentfilter: %s\n", qPrintable(error));
            return 2;
        }
    }

    const QString providerStateDir = config.providerStateDir.isEmpty() ? defaultProviderStateDirectory() : config.providerStateDir;
    // Before anything of a running copy is touched: its chains, its state file.
    const InstanceLock lock(providerLockFile(providerStateDir, SystemConfigKind::ContentFilter));
    if (lock.outcome() == InstanceLock::Outcome::Taken) {
        std::fprintf(stderr, "quelmo-contentfilter: %s\n", qPrintable(lock.takenMessage()));
        return 1;
    }
    if (lock.outcome() == InstanceLock::Outcome::Unavailable)
        log().error(QStringLiteral("Running without the one-copy lock: %1").arg(lock.error()));

    // What the service runs after the daemon, however it ended (a kill, a hang the watchdog
    // ended): chains left without a reader let every queued SYN pass unchecked. The state file
    // needs nothing: the process it names is gone, so it reads "not running".
    if (releaseChains) {
        NetfilterFilterHost host(config.netfilter);
        const QString error = QCoro::waitFor(host.removeSettings());
        if (!error.isEmpty())
            std::fprintf(stderr, "quelmo-contentfilter: cannot remove the filter's chains: %s\n", qPrintable(error));
        return error.isEmpty() ? 0 : 1;
    }

    // The app writes the configuration in its user's folder.
    ReportingProvider* reporter = nullptr;
    ContentFilterDaemon daemon(config.netfilter, config.checkInterval, [&reporter](const QString& problem) {
        if (reporter)
            reporter->setProblem(problem);
    });
    const QString stateFile = providerStateFile(providerStateDir, SystemConfigKind::ContentFilter);
    ReportingProvider reporting(daemon, stateFile);
    reporter = &reporting;
    const auto host = ProviderHost::forDaemon(config.systemConfigDir, config.stateDir, SystemConfigKind::ContentFilter, reporting);
    QCoro::waitFor(daemon.removeLeftovers());
    // Ready once whom to protect is decided and, when someone is, the chains are placed; a start
    // held up (a home folder that hangs) says so after `readyWithin` and is ready all the same.
    watchdog.readyWithin(readyWithin, QStringLiteral("Protection has not started within %1 s: ready without the filter's "
                                                     "chains, which are placed once it starts")
                                          .arg(readyWithin.count()));
    QObject::connect(host.get(), &ProviderHost::settled, &watchdog, &ServiceWatchdog::ready);
    host->run();
    return app.exec();
}

} // namespace quelmo
