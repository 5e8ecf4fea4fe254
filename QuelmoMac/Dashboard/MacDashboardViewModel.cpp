// The home screen view model's life: its services, the bookkeeping of loads and sessions, the
// state it publishes and the reset of a sign-out. The loads, the partner refresh, the live alerts
// and the feeds each have a file of their own.
#include "DashboardInternals.h"

#include <BackendClient.h>
#include <MacAuthService.h>
#include <RealtimeService.h>
#include <SharedDefaults.h>

namespace quelmo {

using namespace std::chrono_literals;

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

} // namespace quelmo
