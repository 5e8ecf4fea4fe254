#include "ProtectionConfigManager.h"

#include "Published.h"

#include <Settings.h>

#include <QPointer>

namespace quelmo {

ProtectionConfigManager::ProtectionConfigManager(SystemConfigStore& store, SystemConfigKind kind, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_kind(kind)
{
}

SystemConfigStore& ProtectionConfigManager::processConfigStore()
{
    static auto* store = new SystemConfigStore(SystemConfigStore::defaultDirectory());
    return *store;
}

QString ProtectionConfigManager::processProviderStateDirectory()
{
    if (const QString config = qEnvironmentVariable("QUELMO_CONFIG"); !config.isEmpty()) {
        const QString directory = ConfigFile::read(config).values.value(QStringLiteral("providerStateDir"));
        if (!directory.isEmpty())
            return directory;
    }
    return defaultProviderStateDirectory();
}

void ProtectionConfigManager::watchDaemonState(const QString& directory, std::chrono::milliseconds recheck)
{
    delete m_daemonState;
    // A daemon that is gone is asked about at its unit: systemd may have given up on it.
    m_daemonState = new ProviderStateWatcher(providerStateFile(directory, m_kind), recheck, this, providerUnitName(m_kind));
    connect(m_daemonState, &ProviderStateWatcher::stateChanged, this, &ProtectionConfigManager::daemonStateChanged);
    emit daemonStateChanged();
}

std::optional<ProviderState> ProtectionConfigManager::daemonState() const
{
    return m_daemonState ? m_daemonState->state() : std::nullopt;
}

QString ProtectionConfigManager::daemonStatus() const
{
    const auto state = daemonState();
    return state ? ProviderState::statusName(state->status) : QString();
}

QString ProtectionConfigManager::daemonReason() const
{
    const auto state = daemonState();
    return state ? state->reason : QString();
}

bool ProtectionConfigManager::isServing() const
{
    const auto state = daemonState();
    return state && state->status == ProviderState::Status::Serving;
}

QCoro::Task<ProtectionConfigManager::Loaded> ProtectionConfigManager::load()
{
    auto result = co_await m_store.load(m_kind);
    Loaded loaded;
    if (!result.error.isEmpty())
        loaded.error = result.error;
    else if (result.configuration)
        loaded.configuration = *result.configuration;
    co_return loaded;
}

QCoro::Task<QString> ProtectionConfigManager::writeEnabled(bool enabled)
{
    QPointer self(this);
    auto loaded = co_await load();
    if (!self)
        co_return QStringLiteral("The manager is gone.");
    if (!loaded.error.isEmpty())
        co_return loaded.error;
    if (enabled)
        configureForEnable(loaded.configuration);
    loaded.configuration.enabled = enabled;
    co_return co_await m_store.save(m_kind, loaded.configuration);
}

QCoro::Task<QString> ProtectionConfigManager::checkStatus()
{
    QPointer self(this);
    auto loaded = co_await load();
    if (!self)
        co_return QString();
    if (!loaded.error.isEmpty())
        co_return loaded.error;
    setEnabled(loaded.configuration.enabled);
    startObserving();
    co_return QString();
}

void ProtectionConfigManager::startObserving()
{
    if (m_observer)
        disconnect(m_observer);
    // Queued: the store also reports this manager's own saves, and those must be judged after the
    // save's caller has published its result, as an outside observer would.
    m_observer = connect(&m_store, &SystemConfigStore::changed, this, &ProtectionConfigManager::onStoreChanged,
                         Qt::QueuedConnection);
}

void ProtectionConfigManager::onStoreChanged(SystemConfigKind kind)
{
    if (kind == m_kind)
        QCoro::connect(handleChange(), this, [this] { emit configurationChangeHandled(); });
}

QCoro::Task<> ProtectionConfigManager::handleChange()
{
    QPointer self(this);
    auto loaded = co_await load();
    // An unreadable configuration tells nothing new: the last known state stands.
    if (!self || !loaded.error.isEmpty())
        co_return;
    const bool was = isEnabled();
    const bool now = loaded.configuration.enabled;
    setEnabled(now);
    if (was != now)
        co_await followChange(now);
}

QCoro::Task<QString> ProtectionConfigManager::enable()
{
    QPointer self(this);
    setLoading(true);
    const QString error = co_await writeEnabled(true);
    if (!self)
        co_return error;
    if (error.isEmpty())
        setEnabled(true);
    setLoading(false);
    co_return error;
}

void ProtectionConfigManager::setEnabled(bool enabled)
{
    publish(this, m_enabled, enabled, &ProtectionConfigManager::isEnabledChanged);
}

void ProtectionConfigManager::setLoading(bool loading)
{
    publish(this, m_loading, loading, &ProtectionConfigManager::isLoadingChanged);
}

} // namespace quelmo
