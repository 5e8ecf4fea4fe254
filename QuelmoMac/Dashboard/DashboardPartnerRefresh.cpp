// The watched people's summaries, and their refresh once changes the realtime service hears have
// settled.
#include "DashboardInternals.h"

#include <BackendClient.h>
#include <Models/DeviceOrdering.h>
#include <RealtimeService.h>
#include <SharedDefaults.h>

#include <QSet>

namespace quelmo {

using namespace dashboard::queries;

// --- partner summaries and their refresh ----------------------------------------------------------

QCoro::Task<> MacDashboardViewModel::loadPartnerSummaries(QList<Partnership> partnerships, QList<Device> partnerDevices,
                                                          QStringList partnerIds)
{
    // Groups the given devices by user. It then counts each person's active rules and blocked
    // services from rows that carry only `user_id`, and fetches each person's recent tunnel
    // alerts. The result replaces every summary at once, keyed by partnership id.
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
    // Ids are lowercased, so the same person under differently cased ids, or named by two
    // partnerships, is queried only once.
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

    // All queries are already running, and they are collected in order. Any failed result leaves
    // the held summaries untouched.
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
    // The session is checked once, after every result has been collected and before anything is
    // written.
    if (!isCurrent(session))
        co_return;

    const auto rulesOf = rowsByUser(*rules);
    const auto servicesOf = rowsByUser(*services);
    const auto alertsOf = alertsByUser(tunnelAlerts);
    PartnerSummaryMap summaries;
    for (const Partnership& partnership : std::as_const(partnerships)) {
        const QString key = userKey(partnership.protectedId);
        // A person with no devices, alerts, rules or services gets empty values. For example, no
        // rule rows gives a rule count of 0.
        summaries.insert(partnership.id, partnerSummary(mostRecentDevice(devicesOf.value(key)), alertsOf.value(key),
                                                        rulesOf.value(key).size(), servicesOf.value(key).size()));
    }
    m_partnerSummaries = summaries;
    emit partnerSummariesChanged();
    // Cards are published again because they read `m_partnerSummaries`.
    publishCards();
}

// Drops the previous connections and stops both timers, so changes heard for an earlier set of
// people cannot fire.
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
    // `QTimer::start()` restarts a running timer. A burst of changes therefore gives a single
    // timeout, one interval after the last change.
    m_bindings.append(connect(realtime, &RealtimeService::partnerDevicesChanged, &m_settleTimer,
                              qOverload<>(&QTimer::start)));
    m_bindings.append(connect(realtime, &RealtimeService::partnerRulesVersionChanged, &m_settleTimer,
                              qOverload<>(&QTimer::start)));
}

// Re-reads who is watched but takes devices from the realtime service's current list instead of a
// new query. With no stored user id the filter value is an empty text.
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
    // Lowercased to match `userKey`, the key `loadPartnerSummaries` also groups by.
    for (const QString& id : std::as_const(partnerIds))
        loaded.insert(id.toLower());
    QList<Partnership> known;
    for (const Partnership& partnership : *rows) {
        if (loaded.contains(userKey(partnership.protectedId)))
            known.append(partnership);
    }
    // The summaries are replaced by those of the known people only. `partnersRefreshed` is emitted
    // even if `loadPartnerSummaries` stopped early, provided the view model still exists.
    co_await loadPartnerSummaries(known, devices, partnerIds);
    if (self)
        emit partnersRefreshed();
}

} // namespace quelmo
