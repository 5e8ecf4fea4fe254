#include "ContentFilterManager.h"

#include "DNSProxyManager.h"

#include <QPointer>
#include <QQmlEngine>

namespace quelmo {

ContentFilterManager::ContentFilterManager(SystemConfigStore& store, DNSProxyManager& proxy, QObject* parent)
    : ProtectionConfigManager(store, SystemConfigKind::ContentFilter, parent)
    , m_proxy(proxy)
{
    proxy.m_filter = this;
    connect(this, &ProtectionConfigManager::isEnabledChanged, &proxy, &DNSProxyManager::updateProtectionState);
    connect(this, &ProtectionConfigManager::daemonStateChanged, &proxy, &DNSProxyManager::updateProtectionState);
    proxy.updateProtectionState();
}

ContentFilterManager& ContentFilterManager::shared()
{
    static auto* manager = [] {
        auto* made = new ContentFilterManager(processConfigStore(), DNSProxyManager::shared());
        made->watchDaemonState(processProviderStateDirectory());
        return made;
    }();
    return *manager;
}

ContentFilterManager* ContentFilterManager::create(QQmlEngine*, QJSEngine*)
{
    auto* manager = &shared();
    QQmlEngine::setObjectOwnership(manager, QQmlEngine::CppOwnership);
    return manager;
}

void ContentFilterManager::configureForEnable(SystemConfiguration& configuration) const
{
    configuration.filterSockets = true;
}

QCoro::Task<QString> ContentFilterManager::disable()
{
    QPointer self(this);
    setLoading(true);
    const QString error = co_await writeEnabled(false);
    if (!self)
        co_return error;
    if (error.isEmpty())
        setEnabled(false);
    setLoading(false);
    co_return error;
}

QCoro::Task<> ContentFilterManager::followChange(bool enabled)
{
    if (enabled && !m_proxy.isEnabled())
        co_await m_proxy.enable();
    else if (!enabled && m_proxy.isEnabled())
        co_await m_proxy.disable();
}

} // namespace quelmo
