#include "MacFilterSettingsViewModel.h"

#include "EdgeFunction.h"
#include "SettingsRules.h"

#include <BackendClient.h>
#include <Published.h>
#include <Models/ServiceCatalogue.h>
#include <Settings.h>
#include <SharedDefaults.h>

#include <QPointer>

namespace quelmo {
namespace {

const QString kDeviceId = QStringLiteral("device_id");

FilterConfig everythingOn()
{
    FilterConfig config;
    config.parental = true;
    config.safeSearch = {true, true, true, true, true, true, true, true};
    config.safeBrowsing = true;
    return config;
}

bool engineOn(const SafeSearchConfig& safeSearch, const SafeSearchEngine& engine)
{
    return safeSearch.engine(engine.id).value_or(false);
}

bool anyEngineOn(const SafeSearchConfig& safeSearch)
{
    const auto& engines = SafeSearchEngine::all();
    return std::any_of(engines.begin(), engines.end(), [&](const SafeSearchEngine& e) { return engineOn(safeSearch, e); });
}

bool allEnginesOnIn(const SafeSearchConfig& safeSearch)
{
    const auto& engines = SafeSearchEngine::all();
    return std::all_of(engines.begin(), engines.end(), [&](const SafeSearchEngine& e) { return engineOn(safeSearch, e); });
}

} // namespace

MacFilterSettingsViewModel::MacFilterSettingsViewModel(QObject* parent)
    : MacFilterSettingsViewModel(
          Services{&BackendClient::shared(), &SharedDefaults::shared(), Settings::current().faviconBaseURL}, parent)
{
}

MacFilterSettingsViewModel::MacFilterSettingsViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_filterConfig(everythingOn())
{
}

bool MacFilterSettingsViewModel::allEnginesOn() const
{
    return allEnginesOnIn(m_filterConfig.safeSearch);
}

QVariantMap MacFilterSettingsViewModel::engineSwitches() const
{
    QVariantMap switches;
    for (const SafeSearchEngine& engine : SafeSearchEngine::all())
        switches.insert(engine.id, isEngineEnabled(engine.id));
    return switches;
}

QVariantList MacFilterSettingsViewModel::engines() const
{
    return safeSearchEngineEntries(m_services.faviconBaseURL);
}

QStringList MacFilterSettingsViewModel::togglingKeyList() const
{
    QStringList keys(m_togglingKeys.begin(), m_togglingKeys.end());
    keys.sort();
    return keys;
}

bool MacFilterSettingsViewModel::isEngineEnabled(const QString& engineId) const
{
    return m_filterConfig.safeSearch.engine(engineId).value_or(false);
}

void MacFilterSettingsViewModel::setEngine(const QString& engineId, bool on)
{
    FilterConfig config = m_filterConfig;
    if (config.safeSearch.setEngine(engineId, on))
        setFilterConfig(config);
}

QString MacFilterSettingsViewModel::notRegisteredText()
{
    return QStringLiteral("This computer is not registered for protection, so its filters cannot be saved.");
}

QString MacFilterSettingsViewModel::notLoadedText()
{
    return QStringLiteral("Your filters haven't loaded, so nothing was changed. Try again in a moment.");
}

// ---- load ----

QCoro::Task<> MacFilterSettingsViewModel::loadFilterConfig()
{
    QPointer self(this);
    SharedDefaults& defaults = *m_services.defaults;
    const auto deviceId = defaults.isAvailable() ? defaults.string(kDeviceId) : std::nullopt;
    if (!deviceId) {
        setLoading(false);
        co_return;
    }
    setLoading(true);
    const BackendResult result =
        co_await m_services.client->from(QStringLiteral("devices")).select().eq(QStringLiteral("id"), *deviceId).single().execute();
    if (!self)
        co_return;
    QString error = result.error;
    if (result.ok()) {
        try {
            setFilterConfig(Device::decode(result.json).filterConfig);
            m_configRead = true;
        } catch (const std::exception& decodeError) {
            error = QString::fromUtf8(decodeError.what());
        }
    }
    if (error.isEmpty()) {
        // A read that works again ends what the failed one said.
        if (!m_loadError.isEmpty() && (m_errorMessage == m_loadError || m_errorMessage == notLoadedText()))
            setErrorMessage({});
        m_loadError.clear();
    } else {
        m_loadError = error;
        setErrorMessage(error);
    }
    publish(this, m_loadFailed, !m_configRead, &MacFilterSettingsViewModel::loadFailedChanged);
    setLoading(false);
}

// ---- switches ----

QCoro::Task<> MacFilterSettingsViewModel::toggle(QString key, Change change, Restore restore)
{
    if (m_togglingKeys.contains(key))
        co_return;
    // Every save writes the whole configuration: never one made of switches that were not read.
    if (!m_configRead) {
        SharedDefaults& defaults = *m_services.defaults;
        const bool registered = defaults.isAvailable() && defaults.string(kDeviceId);
        setErrorMessage(registered ? notLoadedText() : notRegisteredText());
        if (registered && !m_isLoading)
            load();
        co_return;
    }
    QPointer self(this);
    setToggling(key, true);
    const FilterConfig previous = m_filterConfig;
    FilterConfig changed = m_filterConfig;
    if (!change(changed)) {
        setToggling(key, false);
        co_return;
    }
    setFilterConfig(changed);

    const QString error = co_await saveFilterConfig();
    if (!self)
        co_return;
    if (!error.isEmpty()) {
        FilterConfig restored = m_filterConfig;
        restore(restored, previous);
        setFilterConfig(restored);
        setErrorMessage(error);
    }
    setToggling(key, false);
}

QCoro::Task<> MacFilterSettingsViewModel::toggleFilter(QString key)
{
    Change change = [key](FilterConfig& config) {
        if (key == QLatin1String(parentalKey))
            config.parental = !config.parental;
        else if (key == QLatin1String(safeBrowsingKey))
            config.safeBrowsing = !config.safeBrowsing;
        else
            return false;
        return true;
    };
    Restore restore = [key](FilterConfig& config, const FilterConfig& previous) {
        if (key == QLatin1String(parentalKey))
            config.parental = previous.parental;
        else
            config.safeBrowsing = previous.safeBrowsing;
    };
    return toggle(std::move(key), std::move(change), std::move(restore));
}

QCoro::Task<> MacFilterSettingsViewModel::toggleSafeSearchAll()
{
    Change change = [](FilterConfig& config) {
        const bool on = !allEnginesOnIn(config.safeSearch);
        config.safeSearch.enabled = on;
        for (const SafeSearchEngine& engine : SafeSearchEngine::all())
            config.safeSearch.setEngine(engine.id, on);
        return true;
    };
    Restore restore = [](FilterConfig& config, const FilterConfig& previous) { config.safeSearch = previous.safeSearch; };
    return toggle(QString::fromLatin1(safeSearchAllKey), std::move(change), std::move(restore));
}

QCoro::Task<> MacFilterSettingsViewModel::toggleSafeSearchEngine(QString engineId)
{
    Change change = [engineId](FilterConfig& config) {
        const auto on = config.safeSearch.engine(engineId);
        if (!on)
            return false;
        config.safeSearch.setEngine(engineId, !*on);
        config.safeSearch.enabled = anyEngineOn(config.safeSearch);
        return true;
    };
    Restore restore = [engineId](FilterConfig& config, const FilterConfig& previous) {
        config.safeSearch.setEngine(engineId, previous.safeSearch.engine(engineId).value_or(false));
        config.safeSearch.enabled = anyEngineOn(config.safeSearch);
    };
    return toggle(engineId, std::move(change), std::move(restore));
}

// ---- save ----

QCoro::Task<QString> MacFilterSettingsViewModel::saveFilterConfig()
{
    QPointer self(this);
    SharedDefaults& defaults = *m_services.defaults;
    const auto deviceId = defaults.isAvailable() ? defaults.string(kDeviceId) : std::nullopt;
    // Without a registered device the change could reach neither the row nor the resolver.
    if (!deviceId)
        co_return notRegisteredText();

    Json update = Json::object();
    update["filter_config"] = m_filterConfig.encode();
    const BackendResult written =
        co_await m_services.client->from(QStringLiteral("devices")).update(update).eq(QStringLiteral("id"), *deviceId).execute();
    if (!self)
        co_return QString();
    if (!written.ok())
        co_return QString(written.error);
    const QString pushed = co_await pushFilterConfig(*deviceId);
    co_return pushed;
}

QCoro::Task<QString> MacFilterSettingsViewModel::pushFilterConfig(QString deviceId)
{
    // The body carries the configuration as it is when the push starts.
    Json body = Json::object();
    body["device_id"] = deviceId.toStdString();
    body["filter_config"] = m_filterConfig.encode();
    return invokeEdgeFunction(m_services.client, QStringLiteral("agh-update-client"), std::move(body));
}

// ---- for the screen ----

void MacFilterSettingsViewModel::load()
{
    QCoro::connect(loadFilterConfig(), this, [] {});
}

void MacFilterSettingsViewModel::clickFilter(const QString& key)
{
    QCoro::connect(toggleFilter(key), this, [] {});
}

void MacFilterSettingsViewModel::clickSafeSearchAll()
{
    QCoro::connect(toggleSafeSearchAll(), this, [] {});
}

void MacFilterSettingsViewModel::clickEngine(const QString& engineId)
{
    QCoro::connect(toggleSafeSearchEngine(engineId), this, [] {});
}

// ---- published state ----

void MacFilterSettingsViewModel::setFilterConfig(const FilterConfig& config)
{
    publish(this, m_filterConfig, config, &MacFilterSettingsViewModel::filterConfigChanged);
}

void MacFilterSettingsViewModel::setLoading(bool value)
{
    publish(this, m_isLoading, value, &MacFilterSettingsViewModel::isLoadingChanged);
}

void MacFilterSettingsViewModel::setErrorMessage(const QString& text)
{
    publish(this, m_errorMessage, text, &MacFilterSettingsViewModel::errorMessageChanged);
}

void MacFilterSettingsViewModel::setToggling(const QString& key, bool busy)
{
    const bool changed = busy ? !m_togglingKeys.contains(key) : m_togglingKeys.contains(key);
    if (!changed)
        return;
    if (busy)
        m_togglingKeys.insert(key);
    else
        m_togglingKeys.remove(key);
    emit togglingKeysChanged();
}

} // namespace quelmo
