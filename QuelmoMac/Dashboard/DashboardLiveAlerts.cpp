// The user's own new alerts, live on the alert channel between loads.
#include "DashboardInternals.h"

#include <BackendClient.h>
#include <Models/DeviceOrdering.h>

#include <QCoroSignal>

#include <algorithm>

namespace quelmo {

using namespace dashboard::queries;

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
    // A load that ran while this waited in line may hold it already: it keeps its place, once.
    const auto held = std::find_if(alerts.begin(), alerts.end(), [&alert](const QuelmoAlert& a) { return a.id == alert.id; });
    if (held != alerts.end())
        *held = alert;
    else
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
