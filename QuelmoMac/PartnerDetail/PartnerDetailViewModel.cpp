#include "PartnerDetailViewModel.h"

#include <Alerts/AlertItems.h>
#include <BackendClient.h>
#include <DesignHelpers.h>
#include <Models/Json.h>
#include <Models/ReplyRows.h>
#include <Partners/RealtimeService.h>
#include <Settings.h>
#include <Settings/SettingsRules.h>

#include <Models/ServiceCatalogue.h>

#include <QDateTime>

#include <algorithm>

namespace quelmo {

namespace {

const QString userIdColumn = QStringLiteral("user_id");
const QString createdAtColumn = QStringLiteral("created_at");

// Newest seen first, so the first device is the one the person used last.
QCoro::Task<BackendResult> devicesOf(BackendClient& client, const QString& userId)
{
    return client.from(QStringLiteral("devices"))
        .select()
        .eq(userIdColumn, userId)
        .order(QStringLiteral("last_seen"), false, false)
        .order(createdAtColumn, false)
        .execute();
}

QVariant optionalDate(const std::optional<QDateTime>& date)
{
    return date ? QVariant(*date) : QVariant();
}

} // namespace

PartnerDetailViewModel::PartnerDetailViewModel(QObject* parent)
    : PartnerDetailViewModel(QString(),
                             Services{&BackendClient::shared(), &RealtimeService::shared(),
                                      Settings::current().faviconBaseURL, {}},
                             parent)
{
}

PartnerDetailViewModel::PartnerDetailViewModel(QString protectedUserId, Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_protectedUserId(std::move(protectedUserId))
{
    if (!m_services.calendar)
        m_services.calendar = &CalendarContext::current;
    m_refreshTimer.setSingleShot(true);
    m_refreshTimer.setInterval(std::chrono::seconds(2));
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { refreshRulesAndServices(); });
}

PartnerDetailViewModel::~PartnerDetailViewModel()
{
    disconnect(m_rulesSubscription);
}

void PartnerDetailViewModel::setProtectedUserId(const QString& id)
{
    if (m_started || id == m_protectedUserId)
        return;
    m_protectedUserId = id;
    emit protectedUserIdChanged();
}

QCoro::Task<> PartnerDetailViewModel::load()
{
    m_started = true;
    const quint64 generation = ++m_loadGeneration;
    const quint64 blocklistGeneration = ++m_blocklistGeneration;
    ++m_runningLoads;
    if (m_runningLoads == 1)
        emit isLoadingChanged();
    QPointer<PartnerDetailViewModel> self(this);
    BackendClient& client = *m_services.client;
    const QString userId = m_protectedUserId;

    // All four run at once; their results are taken in a fixed order.
    auto devicesQuery = devicesOf(client, userId);
    auto alertsQuery = client.from(QStringLiteral("alerts"))
                           .select()
                           .eq(userIdColumn, userId)
                           .order(createdAtColumn, false)
                           .limit(50)
                           .execute();
    auto rulesQuery = client.from(QStringLiteral("custom_rules")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();
    auto servicesQuery =
        client.from(QStringLiteral("blocked_services")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();

    // Whatever way the load ends, it no longer counts as running.
    struct Running {
        QPointer<PartnerDetailViewModel> model;
        ~Running()
        {
            if (model)
                model->endLoad();
        }
    } running{self};

    QString error;
    auto current = [&] { return self && generation == m_loadGeneration; };
    auto fail = [&] {
        if (current())
            setErrorMessage(error);
    };

    const BackendResult devicesResult = co_await std::move(devicesQuery);
    const auto devices = rowsOf<Device>(devicesResult, &error);
    if (!devices)
        co_return fail();
    if (!current())
        co_return;
    setDevices(*devices);
    if (const auto id = parseUuid(userId); id && m_services.realtime)
        m_services.realtime->setPartnerDevices(*id, *devices);

    const BackendResult alertsResult = co_await std::move(alertsQuery);
    const auto alerts = rowsOf<QuelmoAlert>(alertsResult, &error);
    if (!alerts)
        co_return fail();
    if (!current())
        co_return;
    m_alerts = *alerts;
    emit alertsChanged();

    const BackendResult rulesResult = co_await std::move(rulesQuery);
    const auto rules = rowsOf<CustomRule>(rulesResult, &error);
    if (!rules)
        co_return fail();
    if (!current())
        co_return;
    if (blocklistGeneration == m_blocklistGeneration) {
        m_rules = *rules;
        emit rulesChanged();
    }

    const BackendResult servicesResult = co_await std::move(servicesQuery);
    const auto services = rowsOf<BlockedService>(servicesResult, &error);
    if (!services)
        co_return fail();
    if (!current())
        co_return;
    // A realtime refresh that started after this load has newer rules, services and lockdown.
    if (blocklistGeneration == m_blocklistGeneration) {
        m_blockedServices = *services;
        emit blockedServicesChanged();
        setLockdown(lockdownOf(m_devices));
    }

    co_await fetchMonthDisconnectDays();
    if (current())
        setLastUpdated();
}

void PartnerDetailViewModel::endLoad()
{
    --m_runningLoads;
    if (m_runningLoads == 0)
        emit isLoadingChanged();
}

QCoro::Task<> PartnerDetailViewModel::refreshRulesAndServices()
{
    const quint64 generation = ++m_blocklistGeneration;
    QPointer<PartnerDetailViewModel> self(this);
    BackendClient& client = *m_services.client;
    const QString userId = m_protectedUserId;
    auto current = [&] { return self && generation == m_blocklistGeneration; };

    auto rulesQuery = client.from(QStringLiteral("custom_rules")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();
    auto servicesQuery =
        client.from(QStringLiteral("blocked_services")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();
    QString error;
    const BackendResult rulesResult = co_await std::move(rulesQuery);
    const auto rules = rowsOf<CustomRule>(rulesResult, &error);
    if (!rules || !current())
        co_return;
    m_rules = *rules;
    emit rulesChanged();
    const BackendResult servicesResult = co_await std::move(servicesQuery);
    const auto services = rowsOf<BlockedService>(servicesResult, &error);
    if (!services || !current())
        co_return;
    m_blockedServices = *services;
    emit blockedServicesChanged();

    // The devices only for lockdown: the screens' device list changes with a load alone.
    auto devicesQuery = devicesOf(client, userId);
    const BackendResult devicesResult = co_await std::move(devicesQuery);
    const auto devices = rowsOf<Device>(devicesResult, &error);
    if (!devices || !current())
        co_return;
    setLockdown(lockdownOf(*devices));
    setLastUpdated();
}

QCoro::Task<> PartnerDetailViewModel::fetchMonthDisconnectDays()
{
    QPointer<PartnerDetailViewModel> self(this);
    const CalendarContext calendar = m_services.calendar();
    const QString since = monthStartFilterText(calendar.now, calendar.zone);
    const BackendResult result = co_await m_services.client->from(QStringLiteral("alerts"))
                                     .select()
                                     .eq(userIdColumn, m_protectedUserId)
                                     .in(QStringLiteral("alert_type"), protectionAlertTypes())
                                     .gte(createdAtColumn, since)
                                     .execute();
    QString error;
    const auto alerts = rowsOf<QuelmoAlert>(result, &error);
    if (!self || !alerts)
        co_return;
    const bool connectedNow =
        std::any_of(m_devices.cbegin(), m_devices.cend(), [](const Device& d) { return d.tunnelConnected; });
    const std::vector<DayAlert> days = dayAlerts(*alerts);
    const DaySet gaps = disconnectDays(days, connectedNow, calendar);
    if (gaps != m_monthDisconnectDays) {
        m_monthDisconnectDays = gaps;
        emit monthDisconnectDaysChanged();
    }
}

void PartnerDetailViewModel::observeRealtime()
{
    disconnect(m_rulesSubscription);
    m_refreshTimer.stop();
    if (!m_services.realtime)
        return;
    // A signal carries only changes, so the value current now never starts a refresh.
    m_rulesSubscription = connect(m_services.realtime, &RealtimeService::partnerRulesVersionChanged, this,
                                  [this] { m_refreshTimer.start(); });
}

void PartnerDetailViewModel::reload()
{
    load();
}

void PartnerDetailViewModel::appear()
{
    appearTask();
}

QCoro::Task<> PartnerDetailViewModel::appearTask()
{
    QPointer<PartnerDetailViewModel> self(this);
    co_await load();
    if (self)
        observeRealtime();
}

QList<DeviceInfo> PartnerDetailViewModel::deviceInfos() const
{
    QList<DeviceInfo> infos;
    infos.reserve(m_devices.size());
    for (const Device& device : m_devices)
        infos.append(deviceInfoOf(device));
    return infos;
}

std::optional<DeviceInfo> PartnerDetailViewModel::deviceInfo(const std::optional<QUuid>& deviceId) const
{
    if (!deviceId)
        return std::nullopt;
    for (const Device& device : m_devices) {
        if (device.id == *deviceId)
            return deviceInfoOf(device);
    }
    return std::nullopt;
}

QVariantList PartnerDetailViewModel::deviceInfosVariant() const
{
    return deviceInfosToVariant(deviceInfos());
}

QVariant PartnerDetailViewModel::lockdownEnabledAtVariant() const
{
    return m_lockdown.enabled ? optionalDate(m_lockdown.enabledAt) : QVariant();
}

QVariant PartnerDetailViewModel::filterDevice() const
{
    if (m_devices.isEmpty())
        return {};
    const Device& device = m_devices.first();
    const FilterConfig& config = device.filterConfig;
    QVariantMap safeSearch{{QStringLiteral("enabled"), config.safeSearch.enabled}};
    for (const SafeSearchEngine& engine : SafeSearchEngine::all())
        safeSearch.insert(engine.id, config.safeSearch.engine(engine.id).value_or(false));
    return QVariantMap{
        {QStringLiteral("deviceId"), uuidText(device.id)},
        {QStringLiteral("name"), deviceDisplayName(device)},
        {QStringLiteral("parental"), config.parental},
        {QStringLiteral("safeBrowsing"), config.safeBrowsing},
        {QStringLiteral("safeSearch"), safeSearch},
        {QStringLiteral("activeCount"), activeFilterCount(config)},
        {QStringLiteral("summary"), filterSummaryText(config)},
    };
}

QVariantList PartnerDetailViewModel::ruleRows() const
{
    QVariantList rows;
    for (const CustomRule& rule : sortedRulesByDomain(m_rules)) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), rule.id ? uuidText(*rule.id) : QString()},
            {QStringLiteral("name"), rule.domain},
            {QStringLiteral("isActive"), rule.isActive},
            {QStringLiteral("createdAt"), optionalDate(rule.createdAt)},
            {QStringLiteral("iconUrl"), rule.faviconUrl.value_or(faviconURL(m_services.faviconBaseURL, rule.domain))},
            {QStringLiteral("schedule"), scheduleBadgeText(rule.schedule)},
        });
    }
    return rows;
}

QVariantList PartnerDetailViewModel::serviceRows() const
{
    QVariantList rows;
    for (const BlockedService& service : sortedServicesByName(m_blockedServices)) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), service.id ? uuidText(*service.id) : QString()},
            {QStringLiteral("name"), service.serviceName},
            {QStringLiteral("isActive"), service.isActive},
            {QStringLiteral("createdAt"), optionalDate(service.createdAt)},
            {QStringLiteral("iconUrl"), service.iconUrl.value_or(QString())},
            {QStringLiteral("schedule"), scheduleBadgeText(service.schedule)},
        });
    }
    return rows;
}

QVariantList PartnerDetailViewModel::safeSearchEngines() const
{
    return safeSearchEngineEntries(m_services.faviconBaseURL);
}

void PartnerDetailViewModel::setDevices(const QList<Device>& devices)
{
    m_devices = devices;
    emit devicesChanged();
}

void PartnerDetailViewModel::setLockdown(const LockdownState& lockdown)
{
    if (lockdown == m_lockdown)
        return;
    m_lockdown = lockdown;
    emit lockdownChanged();
}

void PartnerDetailViewModel::setErrorMessage(const QString& text)
{
    if (text == m_errorMessage)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

void PartnerDetailViewModel::setLastUpdated()
{
    m_lastUpdated = m_services.calendar().now;
    emit lastUpdatedChanged();
}

} // namespace quelmo
