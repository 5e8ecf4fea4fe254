#pragma once

#include "PartnerDetailRules.h"

#include <Models/Alerts.h>
#include <Models/BlocklistRules.h>
#include <Models/Device.h>
#include <Models/Feed.h>

#include <DayRules.h>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

namespace quelmo {

class BackendClient;
class RealtimeService;

// Everything the read-only partner screens show of one watched person: devices, the 50 newest
// alerts, blocked domains and services, lockdown and the days of this month without protection.
// It only reads the backend. Each screen owns one for its lifetime; nothing runs until `load`.
//
// A list shown is replaced only by a load or realtime refresh that started later: what an earlier
// one brings back afterwards is dropped, and one that fails replaces nothing, so an earlier one
// still stores its newer lists. `isLoading` stays true while any load runs. The latest load to
// end tells its failure in `errorMessage`, and its success clears it.
// The devices a load reads also go into the shared realtime service, under this person only.
class PartnerDetailViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Set once, when the screen makes the view model.
    Q_PROPERTY(QString protectedUserId READ protectedUserId WRITE setProtectedUserId NOTIFY protectedUserIdChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool lockdownEnabled READ lockdownEnabled NOTIFY lockdownChanged)
    // undefined while lockdown is off or its start is not known.
    Q_PROPERTY(QVariant lockdownEnabledAt READ lockdownEnabledAtVariant NOTIFY lockdownChanged)
    Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
    // [{deviceId, deviceName, platform}] in the order of `devices`.
    Q_PROPERTY(QVariantList deviceInfos READ deviceInfosVariant NOTIFY devicesChanged)
    // The device whose filters the screens show (the first, the earliest registered) as
    // {deviceId, name, parental, safeBrowsing, safeSearch: {enabled, google, …}}; undefined without devices.
    Q_PROPERTY(QVariant filterDevice READ filterDevice NOTIFY devicesChanged)
    Q_PROPERTY(int ruleCount READ ruleCount NOTIFY rulesChanged)
    Q_PROPERTY(int serviceCount READ serviceCount NOTIFY blockedServicesChanged)
    // The read-only blocklist's rows, sorted by name: {id, name, isActive, createdAt, iconUrl,
    // schedule (badge text)}; a rule's iconUrl falls back to the favicon service.
    Q_PROPERTY(QVariantList ruleRows READ ruleRows NOTIFY rulesChanged)
    Q_PROPERTY(QVariantList serviceRows READ serviceRows NOTIFY blockedServicesChanged)
    // The safe-search engines for the filter screen's chips: [{id, name, domain, faviconUrl}].
    Q_PROPERTY(QVariantList safeSearchEngines READ safeSearchEngines CONSTANT)

public:
    struct Services {
        BackendClient* client = nullptr;
        RealtimeService* realtime = nullptr;
        QString faviconBaseURL;
        // The moment, zone and locale the month's days are counted in.
        std::function<CalendarContext()> calendar;
    };

    // Over the process's backend client and realtime service; the id comes from QML.
    explicit PartnerDetailViewModel(QObject* parent = nullptr);
    PartnerDetailViewModel(QString protectedUserId, Services services, QObject* parent = nullptr);
    ~PartnerDetailViewModel() override;

    const QString& protectedUserId() const { return m_protectedUserId; }
    // Only before the first load; later changes are ignored.
    void setProtectedUserId(const QString& id);

    const QList<Device>& devices() const { return m_devices; }
    const QList<QuelmoAlert>& alerts() const { return m_alerts; }
    const QList<CustomRule>& rules() const { return m_rules; }
    const QList<BlockedService>& blockedServices() const { return m_blockedServices; }
    bool lockdownEnabled() const { return m_lockdown.enabled; }
    const std::optional<QDateTime>& lockdownEnabledAt() const { return m_lockdown.enabledAt; }
    const std::set<int>& monthDisconnectDays() const { return m_monthDisconnectDays; }
    bool isLoading() const { return m_runningLoads > 0; }
    QString errorMessage() const { return m_errorMessage; }
    const std::optional<QDateTime>& lastUpdated() const { return m_lastUpdated; }

    int deviceCount() const { return int(m_devices.size()); }
    int ruleCount() const { return int(m_rules.size()); }
    int serviceCount() const { return int(m_blockedServices.size()); }
    QList<DeviceInfo> deviceInfos() const;
    std::optional<DeviceInfo> deviceInfo(const std::optional<QUuid>& deviceId) const;

    // The pause after the last blocklist change before rules and services are read again
    // (2 s; tests shorten it).
    void setRefreshDelay(std::chrono::milliseconds delay) { m_refreshTimer.setInterval(delay); }

    // Devices (in the order they were registered), alerts, rules and services at once, stored in
    // that order, then lockdown, the month's days and the time. The first failure ends it with its
    // text in `errorMessage`; what was stored before stays.
    QCoro::Task<> load();
    // Rules, services and lockdown only, without `isLoading`; failures end it silently.
    QCoro::Task<> refreshRulesAndServices();
    // This month's days in a protection gap; a failed read keeps the earlier days.
    QCoro::Task<> fetchMonthDisconnectDays();
    // Follows the realtime service's blocklist counter: each burst of changes ends in one
    // refreshRulesAndServices after the delay. Replaces an earlier call's subscription.
    void observeRealtime();

    // For the screens: the same, started without waiting.
    Q_INVOKABLE void reload();
    // The screens' start-up: load, then follow the realtime service.
    Q_INVOKABLE void appear();

    QVariantList deviceInfosVariant() const;
    QVariant lockdownEnabledAtVariant() const;
    QVariant filterDevice() const;
    QVariantList ruleRows() const;
    QVariantList serviceRows() const;
    QVariantList safeSearchEngines() const;

signals:
    void protectedUserIdChanged();
    void devicesChanged();
    void alertsChanged();
    void rulesChanged();
    void blockedServicesChanged();
    void lockdownChanged();
    void monthDisconnectDaysChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void lastUpdatedChanged();

private:
    QCoro::Task<> appearTask();
    void setDevices(const QList<Device>& devices);
    void setLockdown(const LockdownState& lockdown);
    void setErrorMessage(const QString& text);
    void setLastUpdated();
    void endLoad();
    static bool newer(quint64 run, quint64& storedFrom);
    void tellOutcome(quint64 run, const QString& error);

    Services m_services;
    QString m_protectedUserId;
    QList<Device> m_devices;
    QList<QuelmoAlert> m_alerts;
    QList<CustomRule> m_rules;
    QList<BlockedService> m_blockedServices;
    LockdownState m_lockdown;
    std::set<int> m_monthDisconnectDays;
    int m_runningLoads = 0;
    QString m_errorMessage;
    std::optional<QDateTime> m_lastUpdated;
    bool m_started = false;
    // Loads and refreshes are numbered as they start; each list remembers the number of the run
    // it holds, so only a later run replaces it, and a failed run replaces nothing.
    quint64 m_runs = 0;
    quint64 m_devicesFrom = 0;
    quint64 m_alertsFrom = 0;
    quint64 m_rulesFrom = 0;
    quint64 m_servicesFrom = 0;
    quint64 m_lockdownFrom = 0;
    quint64 m_outcomeFrom = 0;
    quint64 m_monthFetches = 0;
    quint64 m_monthFrom = 0;
    QMetaObject::Connection m_rulesSubscription;
    QTimer m_refreshTimer;
};

} // namespace quelmo
