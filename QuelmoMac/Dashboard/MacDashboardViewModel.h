#pragma once

#include "DashboardRules.h"

#include <BackendResult.h>
#include <DayRules.h>
#include <Realtime.h>
#include <Models/Alerts.h>
#include <Models/Device.h>
#include <Models/Feed.h>
#include <Models/PartnerSummary.h>
#include <Models/Partnership.h>
#include <Partners/PartnerSummaries.h>
#include <Partners/PartnershipListModel.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quelmo {

class BackendClient;
class MacAuthService;
class RealtimeService;
class SharedDefaults;

// Everything the home screen shows: the signed-in user's devices, newest alerts and their
// recipients and notes, since when this Mac is protected and on which days of the month it was
// not, and the people the user watches with their newest alerts and summaries. Owned by the main
// window, so it outlives tab switches; a sign-out empties it and closes its channel, so nothing
// of one user reaches the next.
//
// A load (`loadData`) reads the user's own data first (`isLoadingCore`), then the watched
// people's (`isLoadingPartners`); a failed query ends it quietly and leaves the data of earlier
// loads on screen. Between loads the user's new alerts arrive on "mac-dashboard-alerts", and
// changes of the watched people's devices or blocklists, as the shared realtime service hears
// them, refresh the summaries once they have settled (two pauses of 2 s one after the other).
class MacDashboardViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isLoadingCore READ isLoadingCore NOTIFY isLoadingCoreChanged)
    Q_PROPERTY(bool isLoadingPartners READ isLoadingPartners NOTIFY isLoadingPartnersChanged)
    Q_PROPERTY(bool hasBlocklistRules READ hasBlocklistRules NOTIFY hasBlocklistRulesChanged)
    // The user is the protected one of at least one partnership (of any status).
    Q_PROPERTY(bool hasPartnerships READ hasPartnerships NOTIFY partnershipsChanged)
    // A date, or undefined.
    Q_PROPERTY(QVariant protectionSince READ protectionSinceValue NOTIFY protectionSinceChanged)
    // {id, deviceName, platform, tunnelConnected, lastSeen (undefined for none)}, or undefined.
    Q_PROPERTY(QVariant currentDevice READ currentDeviceValue NOTIFY devicesChanged)
    // [{dayLabel, status, passing}] of this week.
    Q_PROPERTY(QVariantList weekStatuses READ weekStatusesValue NOTIFY weekStatusesChanged)
    // Feed items as feedItemToVariant gives them.
    Q_PROPERTY(QVariantList sentFeed READ sentFeedValue NOTIFY feedsChanged)
    Q_PROPERTY(QVariantList receivedFeed READ receivedFeedValue NOTIFY feedsChanged)
    Q_PROPERTY(QVariantList recentSentFeed READ recentSentFeedValue NOTIFY feedsChanged)
    Q_PROPERTY(QVariantList recentReceivedFeed READ recentReceivedFeedValue NOTIFY feedsChanged)
    Q_PROPERTY(QVariantList deviceInfos READ deviceInfosValue NOTIFY devicesChanged)
    // One card per watched partnership, in the order of the load, with its summary when one is held.
    Q_PROPERTY(PartnershipListModel* partnerCards READ partnerCards CONSTANT)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        RealtimeService* realtime = nullptr;
        // Whose `signedOut` empties the view model; none: only `reset` does.
        MacAuthService* auth = nullptr;
        // The clock, zone and locale of the day rules and the protection time.
        std::function<CalendarContext()> calendar = &CalendarContext::current;
    };

    // Over the process's backend client, shared settings, realtime and session services.
    explicit MacDashboardViewModel(QObject* parent = nullptr);
    MacDashboardViewModel(Services services, QObject* parent = nullptr);
    ~MacDashboardViewModel() override;

    static constexpr qsizetype maxAlerts = 30;
    static constexpr int maxPartnerAlerts = 20;
    static constexpr int maxPartnerTunnelAlerts = 20;
    static constexpr const char* alertChannelName = "mac-dashboard-alerts";

    const QList<Device>& devices() const { return m_devices; }
    const QList<QuelmoAlert>& alerts() const { return m_alerts; }
    const QList<QuelmoAlert>& partnerAlerts() const { return m_partnerAlerts; }
    const QList<Partnership>& partnerships() const { return m_partnerships; }
    const QList<PartnershipDisplay>& monitoringDisplays() const { return m_monitoringDisplays; }
    const PartnerSummaryMap& partnerSummaries() const { return m_partnerSummaries; }
    const std::optional<QDateTime>& protectionSince() const { return m_protectionSince; }
    const DaySet& monthDisconnectDays() const { return m_monthDisconnectDays; }
    bool isLoadingCore() const { return m_isLoadingCore; }
    bool isLoadingPartners() const { return m_isLoadingPartners; }
    bool hasBlocklistRules() const { return m_hasBlocklistRules; }
    bool hasPartnerships() const { return !m_partnerships.isEmpty(); }
    const QHash<QUuid, QList<RecipientInfo>>& alertRecipients() const { return m_alertRecipients; }
    const QHash<QUuid, qint64>& alertNoteCounts() const { return m_alertNoteCounts; }
    const dashboard::WatchedNames& watchedNames() const { return m_names; }
    const QList<Device>& partnerDevicesCache() const { return m_partnerDevicesCache; }
    const RealtimeChannel* alertChannel() const { return m_alertChannel; }
    PartnershipListModel* partnerCards() const { return m_partnerCards; }

    // The device taken as this Mac: the most recent of `devices`.
    std::optional<Device> currentDevice() const;
    std::vector<WeekEntry> weekStatuses() const;
    QList<ActivityFeedItem> sentFeed() const;
    QList<ActivityFeedItem> receivedFeed() const;
    QList<ActivityFeedItem> recentSentFeed() const;
    QList<ActivityFeedItem> recentReceivedFeed() const;
    QList<DeviceInfo> deviceInfos() const { return dashboard::deviceInfos(m_devices); }
    std::optional<DeviceInfo> deviceInfo(const std::optional<QUuid>& deviceId) const;

    // The pauses of the partner refresh: after the last change of the watched people's devices
    // or blocklists, then after the last refresh request (2 s each; tests shorten them).
    void setRefreshDelays(std::chrono::milliseconds settle, std::chrono::milliseconds refresh);

    // The full load. Never fails; runs beside any other load.
    QCoro::Task<> loadData();
    // Empties everything, as a sign-out does: loads and refreshes still under way change
    // nothing when they end, and the alert channel is closed.
    void reset();

    // The steps of the load and of the live updates, callable one by one.
    void computeProtectionSince();
    QCoro::Task<> loadMonthDisconnectDays(QString userId);
    QCoro::Task<> loadAlertRecipients();
    QCoro::Task<> loadAlertRecipient(QuelmoAlert alert);
    QCoro::Task<> loadNoteCounts();
    QCoro::Task<> loadPartnerSummaries(QList<Partnership> partnerships, QList<Device> partnerDevices,
                                       QStringList partnerIds);
    QCoro::Task<> subscribeToAlerts(QString userId);
    void setupBindings(QStringList partnerIds);
    QCoro::Task<> refreshPartners(QStringList partnerIds);

    // For the screen: the load of the home page each time it is shown (`leave` stops it where it
    // is, as when the page goes away), and the refresh button's load, which nothing stops.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void leave();
    Q_INVOKABLE void refresh();
    // The protection time of `since` now ("2H 5MIN"); empty for no date.
    Q_INVOKABLE QString formatDuration(const QVariant& since) const;
    // "Last active 5 minutes ago" for a date; empty for none.
    Q_INVOKABLE QString lastActiveText(const QVariant& lastSeen) const;
    // The card entry of the first watched partnership whose protected user's id, as upper-case
    // text, is exactly `protectedUserId`; empty when none is listed any more.
    Q_INVOKABLE QVariantMap monitoredEntry(const QString& protectedUserId) const;
    // What an opened alert (a feed item map from any screen) shows now: dashboard::openedItem
    // over the rows held; undefined for a map without an alert or an alert the feeds leave out.
    // Asked again on feedsChanged, it follows the records as they arrive.
    Q_INVOKABLE QVariant feedItemFor(const QVariantMap& item) const;

    QVariant protectionSinceValue() const;
    QVariant currentDeviceValue() const;
    QVariantList weekStatusesValue() const;
    QVariantList sentFeedValue() const;
    QVariantList receivedFeedValue() const;
    QVariantList recentSentFeedValue() const;
    QVariantList recentReceivedFeedValue() const;
    QVariantList deviceInfosValue() const;

signals:
    void isLoadingCoreChanged();
    void isLoadingPartnersChanged();
    void hasBlocklistRulesChanged();
    void partnershipsChanged();
    void protectionSinceChanged();
    void devicesChanged();
    void alertsChanged();
    void partnerAlertsChanged();
    void monitoringDisplaysChanged();
    void partnerSummariesChanged();
    void monthDisconnectDaysChanged();
    void alertRecipientsChanged();
    void alertNoteCountsChanged();
    void weekStatusesChanged();
    void feedsChanged();
    // A run of the live alert handler finished with one insert.
    void liveAlertHandled();
    // A partner refresh (after the pauses) ended, whatever it changed.
    void partnersRefreshed();
    // The alert channel's subscription ended (joined or not).
    void alertSubscriptionFinished();

private:
    // Whether work started in `session` (and, for the home page's load, in page visit `visit`)
    // may still change anything.
    bool isCurrent(quint64 session, std::optional<quint64> visit = std::nullopt) const;
    // One load: its session, the home page's visit it belongs to (none for a refresh) and its
    // number among the loads started.
    struct LoadRun {
        quint64 session = 0;
        std::optional<quint64> visit;
        quint64 number = 0;
    };
    bool isCurrent(const LoadRun& run) const;
    void stopLoad(const LoadRun& run, bool failed);
    // Whether `run` goes on after a step; when it was overtaken, it is stopped here.
    bool goesOn(const LoadRun& run);
    // One query of `run`, awaited and decoded; none when the model went away, the query failed
    // or a row did not decode (the load is stopped as failed), or the load was overtaken.
    template <typename Row>
    QCoro::Task<std::optional<QList<Row>>> rowsFor(QCoro::Task<BackendResult> query, LoadRun run);
    // One query's rows, awaited and decoded; none when the model went away meanwhile, the query
    // failed or a row did not decode. Whether the work is still current is the caller's to check.
    template <typename Row>
    QCoro::Task<std::optional<QList<Row>>> rowsWhileHere(QCoro::Task<BackendResult> query);
    QCoro::Task<> runLoad(std::optional<quint64> visit);
    QCoro::Task<> loadPartners(QList<Partnership> monitored, LoadRun run);
    void endLoad(quint64 session);
    void setLoadingCore(bool loading);
    void setLoadingPartners(bool loading);
    void setAlerts(QList<QuelmoAlert> alerts);
    void setProtectionSince(std::optional<QDateTime> since);
    void setMonthDisconnectDays(DaySet days);
    void publishCards();
    void invalidateFeeds();
    void queueLiveChange(const Json& change, const QString& ownerKey);
    QCoro::Task<> drainLiveAlerts();
    QCoro::Task<> handleLiveAlert(QuelmoAlert alert);
    QCoro::Task<> closeAlertChannel();

    Services m_services;
    QList<Device> m_devices;
    QList<QuelmoAlert> m_alerts;
    QList<QuelmoAlert> m_partnerAlerts;
    QList<Partnership> m_partnerships;
    QList<PartnershipDisplay> m_monitoringDisplays;
    PartnerSummaryMap m_partnerSummaries;
    std::optional<QDateTime> m_protectionSince;
    DaySet m_monthDisconnectDays;
    bool m_isLoadingCore = true;
    bool m_isLoadingPartners = true;
    bool m_hasBlocklistRules = false;
    QHash<QUuid, QList<RecipientInfo>> m_alertRecipients;
    QHash<QUuid, qint64> m_alertNoteCounts;
    dashboard::WatchedNames m_names;
    QList<Device> m_partnerDevicesCache;
    QPointer<RealtimeChannel> m_alertChannel;
    PartnershipListModel* m_partnerCards;

    // The partner refresh: changes of the realtime service restart the first pause, whose end
    // restarts the second, whose end refreshes the summaries of `m_boundPartnerIds`.
    QList<QMetaObject::Connection> m_bindings;
    QTimer m_settleTimer;
    QTimer m_refreshTimer;
    QStringList m_boundPartnerIds;

    // Inserts of the alert channel, handled one at a time in arrival order.
    QList<QuelmoAlert> m_liveQueue;
    bool m_draining = false;
    bool m_subscribing = false;
    // Counts loads as they start: a stopped load leaves the flags to a newer one.
    quint64 m_loads = 0;

    // Bumped by `reset`: work of an earlier session drops its results.
    quint64 m_session = 0;
    // Bumped by `appear` and `leave`: the home page's load of an earlier visit stops.
    quint64 m_visit = 0;

    // The feeds as last built, until something they are built from changes.
    struct FeedCache;
    const FeedCache& feeds() const;
    mutable std::unique_ptr<FeedCache> m_feedCache;
};

} // namespace quelmo
