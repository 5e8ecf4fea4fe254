#include "DNSProxyManager.h"

#include "Console.h"
#include "ContentFilterManager.h"

#include <FlushTool.h>
#include <NotifyCenter.h>

#include <QPointer>
#include <QQmlEngine>

namespace quelmo {

DNSProxyManager::DNSProxyManager(SystemConfigStore& store, QObject* parent)
    : ProtectionConfigManager(store, SystemConfigKind::DNSProxy, parent)
{
    // The state follows its three inputs; the filter joins when it pairs itself with this manager.
    connect(this, &ProtectionConfigManager::isEnabledChanged, this, &DNSProxyManager::updateProtectionState);
    connect(this, &ProtectionConfigManager::daemonStateChanged, this, &DNSProxyManager::updateProtectionState);
}

DNSProxyManager& DNSProxyManager::shared()
{
    static auto* manager = [] {
        auto* made = new DNSProxyManager(processConfigStore());
        made->watchDaemonState(processProviderStateDirectory());
        return made;
    }();
    return *manager;
}

DNSProxyManager::Protection DNSProxyManager::protectionFor(bool proxyEnabled, bool filterEnabled,
                                                           const std::optional<ProviderState>& proxyDaemon,
                                                           const std::optional<ProviderState>& filterDaemon)
{
    if (!proxyEnabled || !filterEnabled)
        return {ProtectionState::Off, {}};
    // Switched on a moment ago: the daemon has not yet left the stop it reported before.
    const auto starting = [](const std::optional<ProviderState>& daemon) {
        return daemon && daemon->status == ProviderState::Status::Stopped
            && (daemon->reason == ProviderState::stopReasonText(int(StopReason::ConfigurationDisabled))
                || daemon->reason == ProviderState::stopReasonText(int(StopReason::ConfigurationRemoved))
                || daemon->reason == ProviderState::notStartedReason());
    };
    const auto serving = [](const std::optional<ProviderState>& daemon) {
        return daemon && daemon->status == ProviderState::Status::Serving;
    };
    if (!serving(proxyDaemon)) {
        if (starting(proxyDaemon))
            return {ProtectionState::Starting, {}};
        return {ProtectionState::NotRunning,
                proxyDaemon ? userFacingReason(proxyDaemon->reason) : QStringLiteral("the DNS proxy service is not running")};
    }
    // Without the filter, programs go around the proxy through public DNS-over-HTTPS servers.
    if (!serving(filterDaemon)) {
        if (starting(filterDaemon))
            return {ProtectionState::Starting, {}};
        const QString why = filterDaemon ? filterDaemon->reason : QString();
        return {ProtectionState::NotRunning,
                why.isEmpty() ? QStringLiteral("The content filter is not running.") : QStringLiteral("The content filter is not running: ") + why};
    }
    if (proxyDaemon->fallback)
        return {ProtectionState::NotRunning,
                QStringLiteral("Answers come unfiltered from the public resolver: the filtering resolver cannot be reached.")};
    return {ProtectionState::Protected, {}};
}

QString DNSProxyManager::userFacingReason(const QString& daemonReason)
{
    // The daemon's text for a computer that holds no resolver client id yet (setup never
    // finished here), as it writes it into its state file.
    if (daemonReason == QLatin1String("No AGH client ID configured. Complete onboarding first."))
        return QStringLiteral("Quelmo isn't set up on this computer yet: finish setting it up in its window.");
    return daemonReason;
}

QString DNSProxyManager::protectionStatus() const
{
    switch (m_protectionState) {
    case ProtectionState::Starting:
        return QStringLiteral("starting");
    case ProtectionState::Protected:
        return QStringLiteral("protected");
    case ProtectionState::NotRunning:
        return QStringLiteral("notRunning");
    case ProtectionState::Off:
        break;
    }
    return QStringLiteral("off");
}

void DNSProxyManager::updateProtectionState()
{
    const auto [state, reason] = protectionFor(isEnabled(), m_filter && m_filter->isEnabled(), daemonState(),
                                               m_filter ? m_filter->daemonState() : std::nullopt);
    if (state == m_protectionState && reason == m_notRunningReason)
        return;
    m_protectionState = state;
    m_notRunningReason = reason;
    emit protectionStateChanged();
}

DNSProxyManager* DNSProxyManager::create(QQmlEngine*, QJSEngine*)
{
    auto* manager = &shared();
    ContentFilterManager::shared(); // paired before any screen switches protection
    QQmlEngine::setObjectOwnership(manager, QQmlEngine::CppOwnership);
    return manager;
}

void DNSProxyManager::configureForEnable(SystemConfiguration& configuration) const
{
    configuration.providerBundleIdentifier = QString::fromLatin1(providerBundleIdentifier);
    configuration.serverAddress = QString::fromLatin1(serverAddress);
}

QCoro::Task<QString> DNSProxyManager::disable()
{
    QPointer self(this);
    setLoading(true);
    const QString error = co_await writeEnabled(false);
    if (!self)
        co_return error;
    if (!error.isEmpty()) {
        setLoading(false);
        co_return error;
    }
    setEnabled(false);
    co_await flushDNSCache();
    if (self)
        setLoading(false);
    co_return QString();
}

QCoro::Task<QString> DNSProxyManager::forceDisable()
{
    QPointer self(this);
    const QString error = co_await writeEnabled(false);
    if (self && error.isEmpty())
        setEnabled(false);
    co_return error;
}

QCoro::Task<> DNSProxyManager::toggleProtection()
{
    QPointer self(this);
    const bool protectionOn = isEnabled() && m_filter && m_filter->isEnabled();
    // (Two awaits in one conditional expression trip g++ 12's coroutine lowering.)
    QString error;
    if (protectionOn)
        error = co_await disable();
    else
        error = co_await enable();
    if (!self)
        co_return;
    if (error.isEmpty()) {
        if (m_filter) {
            if (protectionOn)
                co_await m_filter->disable();
            else
                co_await m_filter->enable();
        }
        co_return;
    }
    co_await checkStatus();
    console().notice((protectionOn ? QStringLiteral("[DNSProxyManager] Failed to disable: ")
                                   : QStringLiteral("[DNSProxyManager] Failed to enable: "))
                     + error);
}

void DNSProxyManager::toggle()
{
    toggleProtection();
}

QCoro::Task<> DNSProxyManager::followChange(bool enabled)
{
    QPointer self(this);
    if (enabled) {
        if (m_filter && !m_filter->isEnabled())
            co_await m_filter->enable();
    } else {
        if (m_filter && m_filter->isEnabled())
            co_await m_filter->disable();
        if (self)
            co_await flushDNSCache();
    }
}

QCoro::Task<> DNSProxyManager::flushDNSCache()
{
    NotifyCenter::post(QString::fromLatin1(flushNotification));
    // Saving the unchanged configuration makes the system restart the proxy's flows as well.
    auto loaded = co_await load();
    if (loaded.error.isEmpty() && loaded.configuration.enabled)
        co_await m_store.save(m_kind, loaded.configuration);
    co_await runFlushTool();
}

} // namespace quelmo
