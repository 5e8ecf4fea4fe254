#include "PartnerDetailViewModel.h"

#include <Alerts/AlertItems.h>
#include <BackendClient.h>
#include <DesignHelpers.h>
#include <Models/Json.h>
#include <Models/ReplyRows.h>
#include <RealtimeService.h>
#include <Settings.h>
#include <Settings/SettingsRules.h>

#include <Models/ServiceCatalogue.h>

#include <QDateTime>

#include <algorithm>

namespace quelmo {

namespace {

// The time zone of a schedule's times, said with its badge; none for one that always blocks.
QString scheduleZone(const std::optional<BlockSchedule>& schedule)
{
    return schedule && schedule->type == BlockSchedule::ScheduleType::scheduled ? schedule->timezone : QString();
}

const QString userIdColumn = QStringLiteral("user_id");
const QString createdAtColumn = QStringLiteral("created_at");

// In the order they were registered: the first device is the person's earliest, whose filters
// the screens show and whose lockdown start counts first, and which stays first however recently
// the others were seen.
QCoro::Task<BackendResult> devicesOf(BackendClient& client, const QString& userId)
{
    return client.from(QStringLiteral("devices"))
        .select()
        .eq(userIdColumn, userId)
        .order(createdAtColumn, true)
        .order(QStringLiteral("id"), true)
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
    const quint64 run = ++m_runs;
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
    auto fail = [&] {
        if (self)
            tellOutcome(run, error);
    };

    const BackendResult devicesResult = co_await std::move(devicesQuery);
    const auto devices = rowsOf<Device>(devicesResult, &error);
    if (!devices)
        co_return fail();
    if (!self)
        co_return;
    if (newer(run, m_devicesFrom)) {
        setDevices(*devices);
        if (const auto id = parseUuid(userId); id && m_services.realtime)
            m_services.realtime->setPartnerDevices(*id, *devices);
    }

    const BackendResult alertsResult = co_await std::move(alertsQuery);
    const auto alerts = rowsOf<QuelmoAlert>(alertsResult, &error);
    if (!alerts)
        co_return fail();
    if (!self)
        co_return;
    if (newer(run, m_alertsFrom)) {
        m_alerts = *alerts;
        emit alertsChanged();
    }

    const BackendResult rulesResult = co_await std::move(rulesQuery);
    const auto rules = rowsOf<CustomRule>(rulesResult, &error);
    if (!rules)
        co_return fail();
    if (!self)
        co_return;
    if (newer(run, m_rulesFrom)) {
        m_rules = *rules;
        emit rulesChanged();
    }

    const BackendResult servicesResult = co_await std::move(servicesQuery);
    const auto services = rowsOf<BlockedService>(servicesResult, &error);
    if (!services)
        co_return fail();
    if (!self)
        co_return;
    if (newer(run, m_servicesFrom)) {
        m_blockedServices = *services;
        emit blockedServicesChanged();
    }
    if (newer(run, m_lockdownFrom))
        setLockdown(lockdownOf(*devices));

    co_await fetchMonthDisconnectDays();
    if (!self)
        co_return;
    tellOutcome(run, {});
    setLastUpdated();
}

bool PartnerDetailViewModel::newer(quint64 run, quint64& storedFrom)
{
    // What a later load or refresh stored stays: an earlier one that answers after it is dropped.
    if (run < storedFrom)
        return false;
    storedFrom = run;
    return true;
}

void PartnerDetailViewModel::tellOutcome(quint64 run, const QString& error)
{
    // The latest load to end decides what is said; an older one ending later says nothing.
    if (run < m_outcomeFrom)
        return;
    m_outcomeFrom = run;
    setErrorMessage(error);
}

void PartnerDetailViewModel::endLoad()
{
    --m_runningLoads;
    if (m_runningLoads == 0)
        emit isLoadingChanged();
}

QCoro::Task<> PartnerDetailViewModel::refreshRulesAndServices()
{
    const quint64 run = ++m_runs;
    QPointer<PartnerDetailViewModel> self(this);
    BackendClient& client = *m_services.client;
    const QString userId = m_protectedUserId;

    auto rulesQuery = client.from(QStringLiteral("custom_rules")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();
    auto servicesQuery =
        client.from(QStringLiteral("blocked_services")).select().eq(userIdColumn, userId).order(createdAtColumn, false).execute();
    // A failure ends it without a word: it is a background refresh, and a load or a refresh that
    // ran beside it keeps what it stored.
    const BackendResult rulesResult = co_await std::move(rulesQuery);
    const auto rules = rowsOf<CustomRule>(rulesResult);
    if (!rules || !self)
        co_return;
    if (newer(run, m_rulesFrom)) {
        m_rules = *rules;
        emit rulesChanged();
    }
    const BackendResult servicesResult = co_await std::move(servicesQuery);
    const auto services = rowsOf<BlockedService>(servicesResult);
    if (!services || !self)
        co_return;
    if (newer(run, m_servicesFrom)) {
        m_blockedServices = *services;
        emit blockedServicesChanged();
    }

    // The devices only for lockdown: the screens' device list changes with a load alone.
    auto devicesQuery = devicesOf(client, userId);
    const BackendResult devicesResult = co_await std::move(devicesQuery);
    const auto devices = rowsOf<Device>(devicesResult);
    if (!devices || !self)
        co_return;
    if (newer(run, m_lockdownFrom))
        setLockdown(lockdownOf(*devices));
    setLastUpdated();
}

QCoro::Task<> PartnerDetailViewModel::fetchMonthDisconnectDays()
{
    QPointer<PartnerDetailViewModel> self(this);
    const quint64 fetch = ++m_monthFetches;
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
    if (!self || !alerts || !newer(fetch, m_monthFrom))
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
            {QStringLiteral("scheduleWords"), scheduleBadgeWords(rule.schedule)},
            {QStringLiteral("scheduleZone"), scheduleZone(rule.schedule)},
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
            {QStringLiteral("scheduleWords"), scheduleBadgeWords(service.schedule)},
            {QStringLiteral("scheduleZone"), scheduleZone(service.schedule)},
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
