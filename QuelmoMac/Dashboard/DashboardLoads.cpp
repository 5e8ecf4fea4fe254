// The home screen's loads: the full load of the user's own data and then of the watched people's,
// and its steps: protection since, the month's disconnect days, alert recipients and note counts.
#include "DashboardInternals.h"

#include <BackendClient.h>
#include <Models/DeviceOrdering.h>
#include <RealtimeService.h>
#include <SharedDefaults.h>

namespace quelmo {

using namespace dashboard::queries;
using dashboard::NoteRow;
using dashboard::PartnerInfo;

namespace {

// Ids as `uuidText`, in alert order. Callers return early when the list is empty instead of
// sending an empty filter.
QStringList alertIdTexts(const QList<QuelmoAlert>& alerts)
{
    QStringList ids;
    ids.reserve(alerts.size());
    for (const QuelmoAlert& alert : alerts)
        ids.append(uuidText(alert.id));
    return ids;
}

} // namespace

// --- the full load -----------------------------------------------------------------------------

void MacDashboardViewModel::appear()
{
    // Each appearance takes a new visit number, and the load remembers it in its run.
    QCoro::connect(runLoad(++m_visit), this, [] {});
}

void MacDashboardViewModel::leave()
{
    // Only advances the counter, so the run started at the last appearance no longer carries the
    // current visit.
    ++m_visit;
}

void MacDashboardViewModel::refresh()
{
    // A refresh carries no visit, so it is not tied to a particular appearance.
    QCoro::connect(loadData(), this, [] {});
}

QCoro::Task<> MacDashboardViewModel::loadData()
{
    return runLoad(std::nullopt);
}

QCoro::Task<> MacDashboardViewModel::runLoad(std::optional<quint64> visit)
{
    QPointer<MacDashboardViewModel> self(this);
    // The run records the session, the visit and a new load number. `rowsFor` and `goesOn` judge
    // it by these to decide whether it may continue.
    const LoadRun run{m_session, visit, ++m_loads};
    setLoadingCore(true);
    setLoadingPartners(true);
    const std::optional<QString> storedId = m_services.defaults->string(userIdKey);
    // With no stored user id no query is sent, and `endLoad` closes both loading states.
    if (!storedId) {
        endLoad(run.session);
        co_return;
    }
    const QString userId = *storedId;
    BackendClient& client = *m_services.client;

    // The user's own data, four queries at once, taken in this order.
    auto devicesQuery = client.from(devicesTable).select().eq(userIdColumn, userId).execute();
    // Newest first and capped at `maxAlerts`, the same cap `handleLiveAlert` applies to live
    // alerts.
    auto alertsQuery = client.from(alertsTable)
                           .select()
                           .eq(userIdColumn, userId)
                           .order(createdAtColumn, false)
                           .limit(int(maxAlerts))
                           .execute();
    auto ownedQuery = client.from(partnershipsTable).select().eq(protectedIdColumn, userId).execute();
    // Partnerships in which this user watches someone, limited to active ones.
    auto monitoredQuery =
        client.from(partnershipsTable).select().eq(partnerIdColumn, userId).eq(statusColumn, activeValue).execute();

    // All four queries were started above, and each await only collects a result. Nothing is
    // assigned until every one has arrived, so a failure or a newer run leaves the previous data
    // whole.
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
    // The partnerships in which the user is protected (owned) are stored here. The monitored ones
    // go on to `loadPartners` instead.
    m_partnerships = *owned;
    emit partnershipsChanged();
    // Must follow `m_devices` and `setAlerts`, because protection since is derived from both.
    computeProtectionSince();
    // The core data is shown now, while the partners' loading state stays on until `loadPartners`
    // ends or there is no one to watch.
    setLoadingCore(false);

    // Whether the user blocks anything yet; a failed check counts as nothing found.
    const BackendResult rulesCheck = co_await client.from(rulesTable)
                                         .select(userIdColumn)
                                         .eq(userIdColumn, userId)
                                         .eq(isActiveColumn, trueValue)
                                         .limit(1)
                                         .execute();
    // Checked after each awaited check, so a destroyed view model or a superseded run stops before
    // any member is touched.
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
    // A single row in either table counts. A failed decode gives an empty list through `value_or`.
    // The signal fires only when the answer changes.
    const bool hasRules = !rowsOf<UserIdRow>(rulesCheck).value_or(QList<UserIdRow>()).isEmpty()
                          || !rowsOf<UserIdRow>(servicesCheck).value_or(QList<UserIdRow>()).isEmpty();
    if (hasRules != m_hasBlocklistRules) {
        m_hasBlocklistRules = hasRules;
        emit hasBlocklistRulesChanged();
    }

    // Both tasks are created before either is awaited, so they run together. Each checks the
    // session itself before writing its result.
    auto daysTask = loadMonthDisconnectDays(userId);
    auto recipientsTask = loadAlertRecipients();
    co_await std::move(daysTask);
    co_await std::move(recipientsTask);
    if (!self || !goesOn(run))
        co_return;

    // Not awaited: `subscribeToAlerts` waits its own turn and checks the session, so the load goes
    // on at once.
    QCoro::connect(subscribeToAlerts(userId), this, [] {});

    // With no one watched, partner loading ends here. Note counts are then loaded for whatever
    // alerts are held.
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

    // One id per monitored partnership, taken from its protected id; a person watched through two
    // partnerships appears twice.
    QStringList partnerIds;
    for (const Partnership& partnership : std::as_const(monitored))
        partnerIds.append(uuidText(partnership.protectedId));

    const auto users = co_await rowsFor<AppUser>(client.from(usersTable).select().in(idColumn, partnerIds).execute(), run);
    if (!users)
        co_return;
    QHash<QUuid, AppUser> usersById;
    for (const AppUser& user : *users)
        usersById.insert(user.id, user);
    // A partnership whose user row did not come back gets no display. The order follows the
    // monitored list.
    QList<PartnershipDisplay> displays;
    for (const Partnership& partnership : std::as_const(monitored)) {
        const auto user = usersById.constFind(partnership.protectedId);
        if (user != usersById.constEnd())
            displays.append(PartnershipDisplay{partnership, *user, PartnershipDisplay::Role::Partner});
    }
    m_monitoringDisplays = displays;
    m_names = dashboard::watchedNames(*users);
    emit monitoringDisplaysChanged();
    // Cards and feeds are redone because `m_names` has just changed.
    publishCards();
    invalidateFeeds();

    // The watched people's devices and newest alerts, at once.
    auto devicesQuery = client.from(devicesTable).select().in(userIdColumn, partnerIds).execute();
    // `maxPartnerAlerts` caps the newest alerts across all watched people together, not per
    // person.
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
    // The feed cache is cleared only once both the partner alerts and the partner devices have
    // been replaced.
    invalidateFeeds();
    m_services.realtime->setPartnerDevices(*partnerDevices);

    QStringList partnerDeviceIds;
    for (const Device& device : *partnerDevices)
        partnerDeviceIds.append(uuidText(device.id));

    // Bindings and the realtime subscriptions are set up only after the summaries arrive and only
    // while the run still goes on.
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

// The calendar is captured once, so the month bound and the grouping into days use the same
// context.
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
    // Replaces the whole set. If the query fails or the session changes, the days already held are
    // kept.
    setMonthDisconnectDays(dashboard::monthDisconnectDays(*rows, calendar));
}

// --- recipients and notes -----------------------------------------------------------------------

QCoro::Task<> MacDashboardViewModel::loadAlertRecipients()
{
    const quint64 session = m_session;
    // With no alerts, no query is sent and the previous recipients stay.
    if (m_alerts.isEmpty())
        co_return;
    // Two steps: first the recipient rows of every held alert, then the user rows of the partners
    // they name. The map is then replaced whole.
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

// Updates only the entry for this one alert. If it has no recipient rows, nothing changes.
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
    // `value` gives an empty entry when `recipientsByAlert` holds nothing for this alert, and that
    // empty entry overwrites any earlier one.
    m_alertRecipients.insert(alert.id, dashboard::recipientsByAlert(*rows, *partners).value(alert.id));
    emit alertRecipientsChanged();
    invalidateFeeds();
}

QCoro::Task<> MacDashboardViewModel::loadNoteCounts()
{
    const quint64 session = m_session;
    // Covers both the user's own alerts and the watched people's in a single query that reads only
    // the `alert_id` column.
    const QStringList ids = alertIdTexts(m_alerts) + alertIdTexts(m_partnerAlerts);
    if (ids.isEmpty())
        co_return;
    const auto rows = co_await rowsWhileHere<NoteRow>(
        m_services.client->from(notesTable).select(alertIdColumn).in(alertIdColumn, ids).execute());
    if (!rows || !isCurrent(session))
        co_return;
    // Counts are taken per row, and an alert with no notes has no entry. For example, rows with
    // ids A, A and B give A:2 and B:1.
    QHash<QUuid, qint64> counts;
    for (const NoteRow& row : *rows)
        ++counts[row.alertId];
    m_alertNoteCounts = counts;
    emit alertNoteCountsChanged();
    invalidateFeeds();
}

} // namespace quelmo
