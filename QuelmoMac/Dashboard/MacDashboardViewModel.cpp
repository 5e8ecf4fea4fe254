#include "MacDashboardViewModel.h"

#include <Alerts/AlertItems.h>
#include <Alerts/AlertRules.h>
#include <BackendClient.h>
#include <MacAuthService.h>
#include <Models/DeviceOrdering.h>
#include <Models/ReplyRows.h>
#include <Partners/RealtimeService.h>
#include <SharedDefaults.h>

#include <QCoroSignal>
#include <QSet>

namespace quelmo {

using namespace std::chrono_literals;
using dashboard::NoteRow;
using dashboard::PartnerInfo;

namespace {

// Texts used inside coroutines are made here: g++ 12 mishandles literals in coroutine frames.
const QString userIdKey = QStringLiteral("user_id");
const QString devicesTable = QStringLiteral("devices");
const QString alertsTable = QStringLiteral("alerts");
const QString partnershipsTable = QStringLiteral("partnerships");
const QString usersTable = QStringLiteral("users");
const QString rulesTable = QStringLiteral("custom_rules");
const QString servicesTable = QStringLiteral("blocked_services");
const QString recipientsTable = QStringLiteral("alert_recipients");
const QString notesTable = QStringLiteral("alert_notes");
const QString userIdColumn = QStringLiteral("user_id");
const QString alertIdColumn = QStringLiteral("alert_id");
const QString alertTypeColumn = QStringLiteral("alert_type");
const QString createdAtColumn = QStringLiteral("created_at");
const QString isActiveColumn = QStringLiteral("is_active");
const QString statusColumn = QStringLiteral("status");
const QString protectedIdColumn = QStringLiteral("protected_id");
const QString partnerIdColumn = QStringLiteral("partner_id");
const QString idColumn = QStringLiteral("id");
const QString partnerInfoColumns = QStringLiteral("id, display_name, avatar_id");
const QString trueValue = QStringLiteral("true");
const QString activeValue = QStringLiteral("active");
const QStringList tunnelTypes = {QStringLiteral("tunnel_enabled"), QStringLiteral("tunnel_disabled")};
const QStringList disconnectTypes = {QStringLiteral("tunnel_disabled"), QStringLiteral("app_uninstalled")};

QStringList alertIdTexts(const QList<QuelmoAlert>& alerts)
{
    QStringList ids;
    ids.reserve(alerts.size());
    for (const QuelmoAlert& alert : alerts)
        ids.append(uuidText(alert.id));
    return ids;
}

QVariantList feedToVariant(const QList<ActivityFeedItem>& feed)
{
    QVariantList items;
    items.reserve(feed.size());
    for (const ActivityFeedItem& item : feed)
        items.append(feedItemToVariant(item));
    return items;
}

} // namespace

struct MacDashboardViewModel::FeedCache {
    QList<ActivityFeedItem> sent;
    QList<ActivityFeedItem> received;
    QVariantList sentValue;
    QVariantList receivedValue;
    QVariantList recentSentValue;
    QVariantList recentReceivedValue;
};

MacDashboardViewModel::MacDashboardViewModel(QObject* parent)
    : MacDashboardViewModel(Services{&BackendClient::shared(), &SharedDefaults::shared(), &RealtimeService::shared(),
                                     MacAuthService::current()},
                            parent)
{
}

MacDashboardViewModel::MacDashboardViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_partnerCards(new PartnershipListModel(this))
{
    m_settleTimer.setSingleShot(true);
    m_refreshTimer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early: the pauses are never shorter than asked.
    m_settleTimer.setTimerType(Qt::PreciseTimer);
    m_refreshTimer.setTimerType(Qt::PreciseTimer);
    setRefreshDelays(2s, 2s);
    connect(&m_settleTimer, &QTimer::timeout, &m_refreshTimer, qOverload<>(&QTimer::start));
    connect(&m_refreshTimer, &QTimer::timeout, this,
            [this] { QCoro::connect(refreshPartners(m_boundPartnerIds), this, [] {}); });
    if (m_services.auth)
        connect(m_services.auth, &MacAuthService::signedOut, this, &MacDashboardViewModel::reset);
}

MacDashboardViewModel::~MacDashboardViewModel()
{
    // The channel belongs to the client, which outlives this: leave it without waiting.
    if (RealtimeChannel* channel = m_alertChannel)
        (void)m_services.client->removeChannel(channel);
}

void MacDashboardViewModel::setRefreshDelays(std::chrono::milliseconds settle, std::chrono::milliseconds refresh)
{
    m_settleTimer.setInterval(settle);
    m_refreshTimer.setInterval(refresh);
}

bool MacDashboardViewModel::isCurrent(quint64 session, std::optional<quint64> visit) const
{
    return session == m_session && (!visit || *visit == m_visit);
}

bool MacDashboardViewModel::isCurrent(const LoadRun& run) const
{
    return isCurrent(run.session, run.visit);
}

void MacDashboardViewModel::stopLoad(const LoadRun& run, bool failed)
{
    // A failed query ends the load; leaving the home page ends it too, but leaves the flags to a
    // load started since.
    if (failed || isCurrent(run) || run.number == m_loads)
        endLoad(run.session);
}

bool MacDashboardViewModel::goesOn(const LoadRun& run)
{
    if (isCurrent(run))
        return true;
    stopLoad(run, false);
    return false;
}

template <typename Row>
QCoro::Task<std::optional<QList<Row>>> MacDashboardViewModel::rowsFor(QCoro::Task<BackendResult> query, LoadRun run)
{
    QPointer<MacDashboardViewModel> self(this);
    const BackendResult result = co_await std::move(query);
    if (!self)
        co_return std::nullopt;
    std::optional<QList<Row>> rows = rowsOf<Row>(result);
    if (!rows) {
        stopLoad(run, true);
        co_return std::nullopt;
    }
    if (!goesOn(run))
        co_return std::nullopt;
    co_return rows;
}

template <typename Row>
QCoro::Task<std::optional<QList<Row>>> MacDashboardViewModel::rowsWhileHere(QCoro::Task<BackendResult> query)
{
    QPointer<MacDashboardViewModel> self(this);
    const BackendResult result = co_await std::move(query);
    if (!self)
        co_return std::nullopt;
    co_return rowsOf<Row>(result);
}

// --- published state ---------------------------------------------------------------------------

void MacDashboardViewModel::setLoadingCore(bool loading)
{
    if (loading == m_isLoadingCore)
        return;
    m_isLoadingCore = loading;
    emit isLoadingCoreChanged();
}

void MacDashboardViewModel::setLoadingPartners(bool loading)
{
    if (loading == m_isLoadingPartners)
        return;
    m_isLoadingPartners = loading;
    emit isLoadingPartnersChanged();
}

void MacDashboardViewModel::endLoad(quint64 session)
{
    if (session != m_session)
        return;
    setLoadingCore(false);
    setLoadingPartners(false);
}

void MacDashboardViewModel::setAlerts(QList<QuelmoAlert> alerts)
{
    m_alerts = std::move(alerts);
    emit alertsChanged();
    invalidateFeeds();
}

void MacDashboardViewModel::setProtectionSince(std::optional<QDateTime> since)
{
    // Told on every computation, changed or not.
    m_protectionSince = std::move(since);
    emit protectionSinceChanged();
}

void MacDashboardViewModel::setMonthDisconnectDays(DaySet days)
{
    if (days == m_monthDisconnectDays)
        return;
    m_monthDisconnectDays = std::move(days);
    emit monthDisconnectDaysChanged();
    emit weekStatusesChanged();
}

void MacDashboardViewModel::publishCards()
{
    m_partnerCards->set(m_monitoringDisplays, m_partnerSummaries);
}

void MacDashboardViewModel::invalidateFeeds()
{
    m_feedCache.reset();
    emit feedsChanged();
}

void MacDashboardViewModel::reset()
{
    ++m_session;
    ++m_visit;
    for (const auto& binding : std::as_const(m_bindings))
        disconnect(binding);
    m_bindings.clear();
    m_settleTimer.stop();
    m_refreshTimer.stop();
    m_boundPartnerIds.clear();
    m_liveQueue.clear();

    m_devices.clear();
    m_partnerships.clear();
    m_monitoringDisplays.clear();
    m_partnerSummaries.clear();
    m_partnerAlerts.clear();
    m_alertRecipients.clear();
    m_alertNoteCounts.clear();
    m_names = {};
    m_partnerDevicesCache.clear();
    m_hasBlocklistRules = false;
    emit devicesChanged();
    emit partnershipsChanged();
    emit monitoringDisplaysChanged();
    emit partnerSummariesChanged();
    emit partnerAlertsChanged();
    emit alertRecipientsChanged();
    emit alertNoteCountsChanged();
    emit hasBlocklistRulesChanged();
    publishCards();
    setAlerts({});
    setProtectionSince(std::nullopt);
    setMonthDisconnectDays({});
    emit weekStatusesChanged();
    setLoadingCore(true);
    setLoadingPartners(true);

    if (RealtimeChannel* channel = m_alertChannel) {
        m_alertChannel = nullptr;
        QCoro::connect(m_services.client->removeChannel(channel), this, [] {});
    }
}

// --- derived values ----------------------------------------------------------------------------

std::optional<Device> MacDashboardViewModel::currentDevice() const
{
    return mostRecentDevice(m_devices);
}

std::vector<WeekEntry> MacDashboardViewModel::weekStatuses() const
{
    const std::optional<Device> current = currentDevice();
    std::optional<QDateTime> registered;
    if (!m_devices.isEmpty())
        registered = m_devices.first().createdAt;
    return quelmo::weekStatuses(m_monthDisconnectDays, registered, current && current->tunnelConnected,
                                m_services.calendar());
}

std::optional<DeviceInfo> MacDashboardViewModel::deviceInfo(const std::optional<QUuid>& deviceId) const
{
    return dashboard::deviceInfoFor(deviceId, m_devices, m_partnerDevicesCache);
}

QList<ActivityFeedItem> MacDashboardViewModel::sentFeed() const
{
    const dashboard::FeedSources sources{m_devices, m_partnerDevicesCache, m_names, m_alertRecipients, m_alertNoteCounts};
    return dashboard::sentFeed(m_alerts, sources);
}

QList<ActivityFeedItem> MacDashboardViewModel::receivedFeed() const
{
    const dashboard::FeedSources sources{m_devices, m_partnerDevicesCache, m_names, m_alertRecipients, m_alertNoteCounts};
    return dashboard::receivedFeed(m_partnerAlerts, sources);
}

QList<ActivityFeedItem> MacDashboardViewModel::recentSentFeed() const
{
    return dashboard::recentFeed(sentFeed());
}

QList<ActivityFeedItem> MacDashboardViewModel::recentReceivedFeed() const
{
    return dashboard::recentFeed(receivedFeed());
}

QVariant MacDashboardViewModel::protectionSinceValue() const
{
    return m_protectionSince ? QVariant(*m_protectionSince) : QVariant();
}

QVariant MacDashboardViewModel::currentDeviceValue() const
{
    const std::optional<Device> device = currentDevice();
    if (!device)
        return {};
    return QVariantMap{
        {QStringLiteral("id"), uuidText(device->id)},
        {QStringLiteral("deviceName"), device->deviceName ? QVariant(*device->deviceName) : QVariant()},
        {QStringLiteral("platform"), device->platform ? QVariant(*device->platform) : QVariant()},
        {QStringLiteral("tunnelConnected"), device->tunnelConnected},
        {QStringLiteral("lastSeen"), device->lastSeen ? QVariant(*device->lastSeen) : QVariant()},
    };
}

QVariantList MacDashboardViewModel::weekStatusesValue() const
{
    return weekStatusesToVariant(weekStatuses());
}

QVariantList MacDashboardViewModel::deviceInfosValue() const
{
    return deviceInfosToVariant(deviceInfos());
}

const MacDashboardViewModel::FeedCache& MacDashboardViewModel::feeds() const
{
    if (!m_feedCache) {
        auto cache = std::make_unique<FeedCache>();
        cache->sent = sentFeed();
        cache->received = receivedFeed();
        cache->sentValue = feedToVariant(cache->sent);
        cache->receivedValue = feedToVariant(cache->received);
        cache->recentSentValue = feedToVariant(dashboard::recentFeed(cache->sent));
        cache->recentReceivedValue = feedToVariant(dashboard::recentFeed(cache->received));
        m_feedCache = std::move(cache);
    }
    return *m_feedCache;
}

QVariantList MacDashboardViewModel::sentFeedValue() const
{
    return feeds().sentValue;
}

QVariantList MacDashboardViewModel::receivedFeedValue() const
{
    return feeds().receivedValue;
}

QVariantList MacDashboardViewModel::recentSentFeedValue() const
{
    return feeds().recentSentValue;
}

QVariantList MacDashboardViewModel::recentReceivedFeedValue() const
{
    return feeds().recentReceivedValue;
}

QString MacDashboardViewModel::formatDuration(const QVariant& since) const
{
    const QDateTime start = since.toDateTime();
    if (!start.isValid())
        return {};
    return dashboard::formatDuration(start, m_services.calendar().now);
}

QString MacDashboardViewModel::lastActiveText(const QVariant& lastSeen) const
{
    const QDateTime seen = lastSeen.toDateTime();
    if (!seen.isValid())
        return {};
    return QStringLiteral("Last active ") + relativeDateText(seen, m_services.calendar().now);
}

QVariantMap MacDashboardViewModel::monitoredEntry(const QString& protectedUserId) const
{
    for (const PartnershipDisplay& display : m_monitoringDisplays) {
        if (uuidText(display.partnership.protectedId) != protectedUserId)
            continue;
        const auto summary = m_partnerSummaries.constFind(display.partnership.id);
        return PartnershipListModel::entry(display, summary == m_partnerSummaries.constEnd() ? nullptr : &*summary);
    }
    return {};
}

// --- the full load -----------------------------------------------------------------------------

void MacDashboardViewModel::appear()
{
    QCoro::connect(runLoad(++m_visit), this, [] {});
}

void MacDashboardViewModel::leave()
{
    ++m_visit;
}

void MacDashboardViewModel::refresh()
{
    QCoro::connect(loadData(), this, [] {});
}

QCoro::Task<> MacDashboardViewModel::loadData()
{
    return runLoad(std::nullopt);
}

QCoro::Task<> MacDashboardViewModel::runLoad(std::optional<quint64> visit)
{
    QPointer<MacDashboardViewModel> self(this);
    const LoadRun run{m_session, visit, ++m_loads};
    setLoadingCore(true);
    setLoadingPartners(true);
    const std::optional<QString> storedId = m_services.defaults->string(userIdKey);
    if (!storedId) {
        endLoad(run.session);
        co_return;
    }
    const QString userId = *storedId;
    BackendClient& client = *m_services.client;

    // The user's own data, four queries at once, taken in this order.
    auto devicesQuery = client.from(devicesTable).select().eq(userIdColumn, userId).execute();
    auto alertsQuery = client.from(alertsTable)
                           .select()
                           .eq(userIdColumn, userId)
                           .order(createdAtColumn, false)
                           .limit(int(maxAlerts))
                           .execute();
    auto ownedQuery = client.from(partnershipsTable).select().eq(protectedIdColumn, userId).execute();
    auto monitoredQuery =
        client.from(partnershipsTable).select().eq(partnerIdColumn, userId).eq(statusColumn, activeValue).execute();

    const auto devices = co_await rowsFor<Device>(std::move(devicesQuery), run);
    if (!devices)
        co_return;
    const auto alerts = co_await rowsFor<QuelmoAlert>(std::move(alertsQuery), run);
    if (!alerts)
        co_return;
    const auto owned = co_await rowsFor<Partnership>(std::move(ownedQuery), run);
    if (!owned)
        co_return;
    const auto monitored = co_await rowsFor<Partnership>(std::move(monitoredQuery), run);
    if (!monitored)
        co_return;

    m_devices = *devices;
    emit devicesChanged();
    emit weekStatusesChanged();
    setAlerts(*alerts);
    m_partnerships = *owned;
    emit partnershipsChanged();
    computeProtectionSince();
    setLoadingCore(false);

    // Whether the user blocks anything yet; a failed check counts as nothing found.
    const BackendResult rulesCheck = co_await client.from(rulesTable)
                                         .select(userIdColumn)
                                         .eq(userIdColumn, userId)
                                         .eq(isActiveColumn, trueValue)
                                         .limit(1)
                                         .execute();
    if (!self || !goesOn(run))
        co_return;
    const BackendResult servicesCheck = co_await client.from(servicesTable)
                                            .select(userIdColumn)
                                            .eq(userIdColumn, userId)
                                            .eq(isActiveColumn, trueValue)
                                            .limit(1)
                                            .execute();
    if (!self || !goesOn(run))
        co_return;
    const bool hasRules = !rowsOf<UserIdRow>(rulesCheck).value_or(QList<UserIdRow>()).isEmpty()
                          || !rowsOf<UserIdRow>(servicesCheck).value_or(QList<UserIdRow>()).isEmpty();
    if (hasRules != m_hasBlocklistRules) {
        m_hasBlocklistRules = hasRules;
        emit hasBlocklistRulesChanged();
    }

    auto daysTask = loadMonthDisconnectDays(userId);
    auto recipientsTask = loadAlertRecipients();
    co_await std::move(daysTask);
    co_await std::move(recipientsTask);
    if (!self || !goesOn(run))
        co_return;

    QCoro::connect(subscribeToAlerts(userId), this, [] {});

    if (monitored->isEmpty()) {
        setLoadingPartners(false);
        co_await loadNoteCounts();
        co_return;
    }
    co_await loadPartners(*monitored, run);
}

QCoro::Task<> MacDashboardViewModel::loadPartners(QList<Partnership> monitored, LoadRun run)
{
    QPointer<MacDashboardViewModel> self(this);
    BackendClient& client = *m_services.client;

    QStringList partnerIds;
    for (const Partnership& partnership : std::as_const(monitored))
        partnerIds.append(uuidText(partnership.protectedId));

    const auto users = co_await rowsFor<AppUser>(client.from(usersTable).select().in(idColumn, partnerIds).execute(), run);
    if (!users)
        co_return;
    QHash<QUuid, AppUser> usersById;
    for (const AppUser& user : *users)
        usersById.insert(user.id, user);
    QList<PartnershipDisplay> displays;
    for (const Partnership& partnership : std::as_const(monitored)) {
        const auto user = usersById.constFind(partnership.protectedId);
        if (user != usersById.constEnd())
            displays.append(PartnershipDisplay{partnership, *user, PartnershipDisplay::Role::Partner});
    }
    m_monitoringDisplays = displays;
    m_names = dashboard::watchedNames(*users);
    emit monitoringDisplaysChanged();
    publishCards();
    invalidateFeeds();

    // The watched people's devices and newest alerts, at once.
    auto devicesQuery = client.from(devicesTable).select().in(userIdColumn, partnerIds).execute();
    auto alertsQuery = client.from(alertsTable)
                           .select()
                           .in(userIdColumn, partnerIds)
                           .order(createdAtColumn, false)
                           .limit(maxPartnerAlerts)
                           .execute();
    const auto partnerDevices = co_await rowsFor<Device>(std::move(devicesQuery), run);
    if (!partnerDevices)
        co_return;
    const auto partnerAlerts = co_await rowsFor<QuelmoAlert>(std::move(alertsQuery), run);
    if (!partnerAlerts)
        co_return;
    m_partnerAlerts = *partnerAlerts;
    emit partnerAlertsChanged();
    m_partnerDevicesCache = *partnerDevices;
    invalidateFeeds();
    m_services.realtime->setPartnerDevices(*partnerDevices);

    QStringList partnerDeviceIds;
    for (const Device& device : *partnerDevices)
        partnerDeviceIds.append(uuidText(device.id));

    co_await loadPartnerSummaries(monitored, *partnerDevices, partnerIds);
    if (!self || !goesOn(run))
        co_return;
    setupBindings(partnerIds);
    setLoadingPartners(false);
    // The realtime service takes its operations in turn: the rules channels it opens second
    // survive the activity subscription, which closes every channel first.
    QCoro::connect(m_services.realtime->subscribeToPartnerActivity(partnerDeviceIds), this, [] {});
    QCoro::connect(m_services.realtime->subscribeToPartnerRules(partnerIds), this, [] {});
    co_await loadNoteCounts();
}

// --- protection since and the month's disconnect days ---------------------------------------------

void MacDashboardViewModel::computeProtectionSince()
{
    setProtectionSince(dashboard::protectionSinceOf(m_devices, m_alerts));
}

QCoro::Task<> MacDashboardViewModel::loadMonthDisconnectDays(QString userId)
{
    const quint64 session = m_session;
    const CalendarContext calendar = m_services.calendar();
    const QString bound = dashboard::monthStartBound(calendar);
    const auto rows = co_await rowsWhileHere<QuelmoAlert>(m_services.client->from(alertsTable)
                                                              .select()
                                                              .eq(userIdColumn, userId)
                                                              .in(alertTypeColumn, disconnectTypes)
                                                              .gte(createdAtColumn, bound)
                                                              .execute());
    if (!rows || !isCurrent(session))
        co_return;
    setMonthDisconnectDays(dashboard::monthDisconnectDays(*rows, calendar));
}

// --- recipients and notes -----------------------------------------------------------------------

QCoro::Task<> MacDashboardViewModel::loadAlertRecipients()
{
    const quint64 session = m_session;
    if (m_alerts.isEmpty())
        co_return;
    const auto rows = co_await rowsWhileHere<AlertRecipient>(
        m_services.client->from(recipientsTable).select().in(alertIdColumn, alertIdTexts(m_alerts)).execute());
    if (!rows || !isCurrent(session))
        co_return;
    const QStringList partnerIds = dashboard::recipientPartnerIds(*rows);
    if (partnerIds.isEmpty())
        co_return;
    const auto partners = co_await rowsWhileHere<PartnerInfo>(
        m_services.client->from(usersTable).select(partnerInfoColumns).in(idColumn, partnerIds).execute());
    if (!partners || !isCurrent(session))
        co_return;
    m_alertRecipients = dashboard::recipientsByAlert(*rows, *partners);
    emit alertRecipientsChanged();
    invalidateFeeds();
}

QCoro::Task<> MacDashboardViewModel::loadAlertRecipient(QuelmoAlert alert)
{
    const quint64 session = m_session;
    const auto rows = co_await rowsWhileHere<AlertRecipient>(
        m_services.client->from(recipientsTable).select().eq(alertIdColumn, uuidText(alert.id)).execute());
    if (!rows || !isCurrent(session) || rows->isEmpty())
        co_return;
    const auto partners = co_await rowsWhileHere<PartnerInfo>(m_services.client->from(usersTable)
                                                                  .select(partnerInfoColumns)
                                                                  .in(idColumn, dashboard::recipientPartnerIds(*rows))
                                                                  .execute());
    if (!partners || !isCurrent(session))
        co_return;
    m_alertRecipients.insert(alert.id, dashboard::recipientsByAlert(*rows, *partners).value(alert.id));
    emit alertRecipientsChanged();
    invalidateFeeds();
}

QCoro::Task<> MacDashboardViewModel::loadNoteCounts()
{
    const quint64 session = m_session;
    const QStringList ids = alertIdTexts(m_alerts) + alertIdTexts(m_partnerAlerts);
    if (ids.isEmpty())
        co_return;
    const auto rows = co_await rowsWhileHere<NoteRow>(
        m_services.client->from(notesTable).select(alertIdColumn).in(alertIdColumn, ids).execute());
    if (!rows || !isCurrent(session))
        co_return;
    QHash<QUuid, qint64> counts;
    for (const NoteRow& row : *rows)
        ++counts[row.alertId];
    m_alertNoteCounts = counts;
    emit alertNoteCountsChanged();
    invalidateFeeds();
}

// --- partner summaries and their refresh ----------------------------------------------------------

QCoro::Task<> MacDashboardViewModel::loadPartnerSummaries(QList<Partnership> partnerships, QList<Device> partnerDevices,
                                                          QStringList partnerIds)
{
    const quint64 session = m_session;
    BackendClient& client = *m_services.client;
    const auto devicesOf = devicesByUser(partnerDevices);

    auto rulesQuery = client.from(rulesTable)
                          .select(userIdColumn)
                          .in(userIdColumn, partnerIds)
                          .eq(isActiveColumn, trueValue)
                          .execute();
    auto servicesQuery = client.from(servicesTable)
                             .select(userIdColumn)
                             .in(userIdColumn, partnerIds)
                             .eq(isActiveColumn, trueValue)
                             .execute();
    // Each person's newest tunnel alerts on their own, so that one busy person cannot push
    // another's start of protection out of reach.
    std::vector<QCoro::Task<BackendResult>> alertQueries;
    QSet<QString> asked;
    for (const QString& id : std::as_const(partnerIds)) {
        if (asked.contains(id.toLower()))
            continue;
        asked.insert(id.toLower());
        alertQueries.push_back(client.from(alertsTable)
                                   .select()
                                   .eq(userIdColumn, id)
                                   .in(alertTypeColumn, tunnelTypes)
                                   .order(createdAtColumn, false)
                                   .limit(maxPartnerTunnelAlerts)
                                   .execute());
    }

    const auto rules = co_await rowsWhileHere<UserIdRow>(std::move(rulesQuery));
    if (!rules)
        co_return;
    const auto services = co_await rowsWhileHere<UserIdRow>(std::move(servicesQuery));
    if (!services)
        co_return;
    QList<QuelmoAlert> tunnelAlerts;
    for (auto& query : alertQueries) {
        const auto alerts = co_await rowsWhileHere<QuelmoAlert>(std::move(query));
        if (!alerts)
            co_return;
        tunnelAlerts += *alerts;
    }
    if (!isCurrent(session))
        co_return;

    const auto rulesOf = rowsByUser(*rules);
    const auto servicesOf = rowsByUser(*services);
    const auto alertsOf = alertsByUser(tunnelAlerts);
    PartnerSummaryMap summaries;
    for (const Partnership& partnership : std::as_const(partnerships)) {
        const QString key = userKey(partnership.protectedId);
        summaries.insert(partnership.id, partnerSummary(mostRecentDevice(devicesOf.value(key)), alertsOf.value(key),
                                                        rulesOf.value(key).size(), servicesOf.value(key).size()));
    }
    m_partnerSummaries = summaries;
    emit partnerSummariesChanged();
    publishCards();
}

void MacDashboardViewModel::setupBindings(QStringList partnerIds)
{
    for (const auto& binding : std::as_const(m_bindings))
        disconnect(binding);
    m_bindings.clear();
    m_settleTimer.stop();
    m_refreshTimer.stop();
    m_boundPartnerIds = partnerIds;
    // Signals carry changes only: the state at this moment starts no pause.
    RealtimeService* realtime = m_services.realtime;
    m_bindings.append(connect(realtime, &RealtimeService::partnerDevicesChanged, &m_settleTimer,
                              qOverload<>(&QTimer::start)));
    m_bindings.append(connect(realtime, &RealtimeService::partnerRulesVersionChanged, &m_settleTimer,
                              qOverload<>(&QTimer::start)));
}

QCoro::Task<> MacDashboardViewModel::refreshPartners(QStringList partnerIds)
{
    QPointer<MacDashboardViewModel> self(this);
    const quint64 session = m_session;
    const QList<Device> devices = m_services.realtime->partnerDevices();
    const QString userId = m_services.defaults->string(userIdKey).value_or(QString());
    const BackendResult result = co_await m_services.client->from(partnershipsTable)
                                     .select()
                                     .eq(partnerIdColumn, userId)
                                     .eq(statusColumn, activeValue)
                                     .execute();
    if (!self || !isCurrent(session))
        co_return;
    // A failed read says nothing about who is watched: the summaries held stay.
    const auto rows = rowsOf<Partnership>(result);
    if (!rows) {
        emit partnersRefreshed();
        co_return;
    }
    // Only people whose devices the last load read are summed up: someone watched since then has
    // no devices here yet, which would show them as unprotected.
    QSet<QString> loaded;
    for (const QString& id : std::as_const(partnerIds))
        loaded.insert(id.toLower());
    QList<Partnership> known;
    for (const Partnership& partnership : *rows) {
        if (loaded.contains(userKey(partnership.protectedId)))
            known.append(partnership);
    }
    co_await loadPartnerSummaries(known, devices, partnerIds);
    if (self)
        emit partnersRefreshed();
}

// --- the user's alerts, live ---------------------------------------------------------------------

QCoro::Task<> MacDashboardViewModel::closeAlertChannel()
{
    QPointer<MacDashboardViewModel> self(this);
    RealtimeChannel* channel = m_alertChannel;
    if (!channel)
        co_return;
    m_alertChannel = nullptr;
    co_await m_services.client->removeChannel(channel);
}

QCoro::Task<> MacDashboardViewModel::subscribeToAlerts(QString userId)
{
    QPointer<MacDashboardViewModel> self(this);
    const quint64 session = m_session;
    // One subscription at a time: two loads close together must not open the channel twice.
    while (m_subscribing) {
        co_await qCoro(this, &MacDashboardViewModel::alertSubscriptionFinished);
        if (!self)
            co_return;
    }
    if (!isCurrent(session))
        co_return;
    m_subscribing = true;
    co_await closeAlertChannel();
    if (!self)
        co_return;
    if (isCurrent(session)) {
        RealtimeChannel* channel = m_services.client->channel(QString::fromLatin1(alertChannelName));
        m_alertChannel = channel;
        const QString ownerKey = userId.toLower();
        channel->onPostgresChanges(RealtimeEvent::Insert, QString::fromLatin1("public"), alertsTable,
                                   [self, session, ownerKey](const Json& change) {
                                       if (self && self->isCurrent(session))
                                           self->queueLiveChange(change, ownerKey);
                                   });
        // A failed subscription is not retried: the next load subscribes again.
        co_await channel->subscribe();
        if (!self)
            co_return;
    }
    m_subscribing = false;
    // Waiters go on from the event loop, after this one has finished.
    QMetaObject::invokeMethod(this, &MacDashboardViewModel::alertSubscriptionFinished, Qt::QueuedConnection);
}

void MacDashboardViewModel::queueLiveChange(const Json& change, const QString& ownerKey)
{
    QuelmoAlert alert;
    try {
        const auto record = change.find("record");
        if (record == change.end())
            return;
        alert = realtimeDateDecoder().decode<QuelmoAlert>(*record);
    } catch (const DecodeError&) {
        return;
    }
    // Only the user's own alerts; the watched people's reach the dashboard through loads.
    if (!alert.userId || userKey(*alert.userId) != ownerKey)
        return;
    m_liveQueue.append(alert);
    if (!m_draining)
        QCoro::connect(drainLiveAlerts(), this, [] {});
}

QCoro::Task<> MacDashboardViewModel::drainLiveAlerts()
{
    QPointer<MacDashboardViewModel> self(this);
    m_draining = true;
    while (!m_liveQueue.isEmpty()) {
        const QuelmoAlert alert = m_liveQueue.takeFirst();
        co_await handleLiveAlert(alert);
        if (!self)
            co_return;
        emit liveAlertHandled();
    }
    m_draining = false;
}

QCoro::Task<> MacDashboardViewModel::handleLiveAlert(QuelmoAlert alert)
{
    QPointer<MacDashboardViewModel> self(this);
    const quint64 session = m_session;
    QList<QuelmoAlert> alerts = m_alerts;
    alerts.prepend(alert);
    if (alerts.size() > maxAlerts)
        alerts.resize(maxAlerts);
    setAlerts(alerts);
    if (tunnelTypes.contains(alert.alertType))
        computeProtectionSince();
    co_await loadAlertRecipient(alert);
    if (!self || !isCurrent(session))
        co_return;
    const QList<QuelmoAlert> one{alert};
    const DaySet day = dashboard::monthDisconnectDays(one, m_services.calendar());
    if (!day.empty()) {
        DaySet days = m_monthDisconnectDays;
        days.insert(day.begin(), day.end());
        setMonthDisconnectDays(days);
    }
}

} // namespace quelmo
