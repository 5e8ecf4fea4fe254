#pragma once

#include "BlocklistRowModel.h"

#include <Models/BlocklistRules.h>
#include <Models/Device.h>
#include <Models/ServiceCatalogue.h>
#include <Settings.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace quelmo {

class BackendClient;
class DNSProxyManager;
class MacAuthService;
class SharedDefaults;

// The blocklist of the signed-in user as this machine sees it, owned by the main window so it
// outlives tab switches: blocked domains and services (newest first), the user's recently seen
// devices and this machine's lockdown flag, and every change of them. A change writes the backend
// first and the lists after; then the machine's blocklist goes to the filtering resolver (which
// ends with a DNS-cache flush) and last an alert tells the user's partners. Backend failures
// become `errorMessage`; a sign-out empties everything.
class MacBlocklistViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // [{id, domain, isActive}] and [{id, serviceId, serviceName, isActive}], newest first: the
    // counts of the sidebar and of the services header.
    Q_PROPERTY(QVariantList rules READ rulesForQml NOTIFY rulesChanged)
    Q_PROPERTY(QVariantList blockedServices READ blockedServicesForQml NOTIFY blockedServicesChanged)
    // The rows of the screen, sorted by name.
    Q_PROPERTY(quelmo::BlocklistRowModel* ruleRows READ ruleRows CONSTANT)
    Q_PROPERTY(quelmo::BlocklistRowModel* serviceRows READ serviceRows CONSTANT)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // What went wrong on this screen outside a sheet (a switch, a removal, a schedule); a refused
    // or failed add is `addRuleError` instead, which only the add sheet shows.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString addRuleError READ addRuleError NOTIFY addRuleErrorChanged)
    // What the last add or removal did ("Blocked example.com."), for a screen reader: the screen
    // shows it by itself. Empty while a new one runs and after one that failed.
    Q_PROPERTY(QString doneMessage READ doneMessage NOTIFY doneMessageChanged)
    Q_PROPERTY(bool lockdownEnabled READ lockdownEnabled NOTIFY lockdownEnabledChanged)
    Q_PROPERTY(bool isTogglingLockdown READ isTogglingLockdown NOTIFY isTogglingLockdownChanged)
    // [{id, deviceName, platform}], oldest registration first.
    Q_PROPERTY(QVariantList userDevices READ userDevicesForQml NOTIFY userDevicesChanged)
    // The per-device switches work only once the user's devices are known: switching an entry
    // off for this machine keeps it on for the others, which needs their list.
    Q_PROPERTY(bool devicesLoaded READ devicesLoaded NOTIFY devicesLoadedChanged)
    // The last push of the domains or of the services did not reach the resolver; the next load
    // pushes again.
    Q_PROPERTY(bool filterUpdateFailed READ filterUpdateFailed NOTIFY filterUpdateFailedChanged)
    // This machine's `devices` row id as stored in the shared settings; empty when unknown.
    Q_PROPERTY(QString thisDeviceId READ thisDeviceIdText NOTIFY thisDeviceIdChanged)
    // What could not be read and so cannot be changed yet, in the user's words; empty when
    // everything loaded. `reloadMissing` tries again.
    Q_PROPERTY(QString loadFailureText READ loadFailureText NOTIFY loadFailureTextChanged)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        // Whose `signedOut` empties this model; none, and only `clear` does.
        MacAuthService* auth = nullptr;
        // Flushes DNS caches after each push; none flushes nothing.
        DNSProxyManager* proxy = nullptr;
        // The backend project URL and anonymous key of the Edge Function calls, the favicon
        // service of new entries.
        Settings settings = Settings::current();
        // How long a refused push waits before its one retry.
        std::chrono::milliseconds retryDelay{1000};
        std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    };

    // Over the process's backend client, shared settings, session service and DNS proxy manager.
    explicit MacBlocklistViewModel(QObject* parent = nullptr);
    MacBlocklistViewModel(Services services, QObject* parent = nullptr);

    const QList<CustomRule>& rules() const { return m_rules; }
    const QList<BlockedService>& blockedServices() const { return m_blockedServices; }
    const QList<Device>& userDevices() const { return m_userDevices; }
    const QSet<QUuid>& togglingIDs() const { return m_togglingIDs; }
    QVariantList rulesForQml() const;
    QVariantList blockedServicesForQml() const;
    QVariantList userDevicesForQml() const;
    BlocklistRowModel* ruleRows() const { return m_ruleRows; }
    BlocklistRowModel* serviceRows() const { return m_serviceRows; }
    bool isLoading() const { return m_isLoading; }
    QString errorMessage() const { return m_errorMessage; }
    QString addRuleError() const { return m_addRuleError; }
    QString doneMessage() const { return m_doneMessage; }
    bool lockdownEnabled() const { return m_lockdownEnabled; }
    bool isTogglingLockdown() const { return m_isTogglingLockdown; }
    bool devicesLoaded() const { return m_devicesLoad.loaded; }
    bool filterUpdateFailed() const { return m_domainPushFailed || m_servicePushFailed; }
    QString thisDeviceIdText() const { return m_thisDeviceId; }
    QString loadFailureText() const;
    // Whether each list has been read in this session: a change, and the push it ends with, is
    // built only from lists that were read.
    bool rulesLoaded() const { return m_rulesLoad.loaded; }
    bool servicesLoaded() const { return m_servicesLoad.loaded; }

    // Drops everything loaded so far; loads and actions still under way drop their replies.
    void clear();

    // The four loads of the main window. They never fail to the caller and may run at once.
    QCoro::Task<> fetchRules();
    QCoro::Task<> fetchServices();
    QCoro::Task<> fetchLockdownState();
    QCoro::Task<> fetchDevices();

    // Whether an entry blocks on this machine: it is on, and its device list is absent, empty or
    // names this machine (any list counts when this machine's id is unknown).
    bool isRuleActiveOnThisDevice(const CustomRule& rule) const;
    bool isServiceActiveOnThisDevice(const BlockedService& service) const;

    // Sends this machine's blocklist to the filtering resolver ("agh-update-client"; one retry
    // after `retryDelay` when refused), then flushes DNS caches. True when it was accepted.
    QCoro::Task<bool> syncToAGH(std::optional<bool> lockdown = std::nullopt);
    QCoro::Task<bool> syncServicesToAGH();

    // Writes one `alerts` row for a blocklist change and addresses it to each active partner.
    // Best effort: failures leave a console line only.
    QCoro::Task<> logEvent(QString alertType, QString message, std::optional<QString> domain = std::nullopt,
                           std::optional<QString> faviconUrl = std::nullopt, std::optional<QString> serviceId = std::nullopt,
                           std::optional<QString> serviceName = std::nullopt);

    // Switches an entry on or off for this machine only.
    QCoro::Task<> toggleRule(CustomRule rule);
    QCoro::Task<> toggleService(BlockedService service);
    // Replaces an entry's device list (an empty list switches it off everywhere).
    QCoro::Task<> setRuleDevices(CustomRule rule, QList<QUuid> deviceIds);
    QCoro::Task<> setServiceDevices(BlockedService service, QList<QUuid> deviceIds);

    // Blocks a typed domain; true when it was stored.
    QCoro::Task<bool> addRule(QString domain);
    QCoro::Task<> addService(ServiceDefinition service);
    QCoro::Task<> removeRule(CustomRule rule);
    QCoro::Task<> removeService(BlockedService service);
    // None, or a schedule of type always, makes the entry always blocked.
    QCoro::Task<> setRuleSchedule(CustomRule rule, std::optional<BlockSchedule> schedule);
    QCoro::Task<> setServiceSchedule(BlockedService service, std::optional<BlockSchedule> schedule);
    QCoro::Task<> toggleLockdown();

    // The service picker: a service is blocked when it has an entry that is on (on any device);
    // its entry is the first one for it, on or off.
    bool isServiceBlocked(const QString& serviceId) const;
    std::optional<BlockedService> blockedEntry(const QString& serviceId) const;
    // A chip's click: the service's entry switched for this machine, else the service added.
    QCoro::Task<> toggleCatalogService(ServiceDefinition service);
    // "BLOCK ALL": one after the other, adds what has no entry and switches on what is off.
    QCoro::Task<> blockAllInCategory(QList<ServiceDefinition> services);

    // For the views: start the operation without waiting for it. Entries are named by their id.
    Q_INVOKABLE void loadRules();
    Q_INVOKABLE void loadServices();
    Q_INVOKABLE void loadLockdownState();
    Q_INVOKABLE void loadDevices();
    // Loads again what has not been read yet (and is not being read): the screen's appearance
    // and its "Try again", and every change refused for want of it.
    Q_INVOKABLE void reloadMissing();
    Q_INVOKABLE void startToggleRule(const QString& id);
    Q_INVOKABLE void startToggleService(const QString& id);
    Q_INVOKABLE void startSetRuleDevices(const QString& id, const QStringList& deviceIds);
    Q_INVOKABLE void startSetServiceDevices(const QString& id, const QStringList& deviceIds);
    // `addRuleFinished` tells when it is over and whether the domain was stored.
    Q_INVOKABLE void startAddRule(const QString& domain);
    // The add sheet's message is over: its text changed, or the sheet closed or opened.
    Q_INVOKABLE void clearAddRuleError();
    Q_INVOKABLE void startRemoveRule(const QString& id);
    Q_INVOKABLE void startRemoveService(const QString& id);
    // `schedule` is the schedule's JSON form as a map, or null for always.
    Q_INVOKABLE void startSetRuleSchedule(const QString& id, const QVariant& schedule);
    Q_INVOKABLE void startSetServiceSchedule(const QString& id, const QVariant& schedule);
    Q_INVOKABLE void startToggleLockdown();
    Q_INVOKABLE void startToggleCatalogService(const QString& serviceId);
    Q_INVOKABLE void startBlockAllInCategory(const QStringList& serviceIds);
    // The picker's view of one catalogue service: {blocked, hasEntry, entryId, deviceIds}.
    Q_INVOKABLE QVariantMap catalogState(const QString& serviceId) const;

    // Lines and messages the user sees.
    static QString lockdownFailedText();
    static QString notLoadedText();

signals:
    void rulesChanged();
    void blockedServicesChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void addRuleErrorChanged();
    void doneMessageChanged();
    void lockdownEnabledChanged();
    void isTogglingLockdownChanged();
    void userDevicesChanged();
    void devicesLoadedChanged();
    void filterUpdateFailedChanged();
    void thisDeviceIdChanged();
    void loadFailureTextChanged();
    void addRuleFinished(bool stored);

private:
    // True while the model and the session an operation began in are both still there; an
    // operation checks it after every wait.
    class Alive {
    public:
        explicit Alive(MacBlocklistViewModel* model)
            : m_model(model)
            , m_session(model->m_session)
        {
        }
        explicit operator bool() const { return m_model && m_model->m_session == m_session; }

    private:
        QPointer<MacBlocklistViewModel> m_model;
        quint64 m_session;
    };
    template <typename Entry>
    struct Twin;

    // Where one of the loads stands in this session.
    struct LoadState {
        bool loaded = false;   // read at least once
        bool fetching = false; // a load is under way
        bool failed = false;   // the last load failed
        QString error;         // and the message it left
    };
    // Sets the failure state of a load and says whether the screen's line changed.
    void setLoadOutcome(LoadState& state, bool ok, const QString& error = {});
    // True, with a message (through `say`) and a new load of what is missing, when a change
    // would rest on a list that was never read: the change must then stop.
    bool refuseUnread(LoadState& state, void (MacBlocklistViewModel::*say)(const QString&) = &MacBlocklistViewModel::setErrorMessage);

    void setErrorMessage(const QString& text);
    void setAddRuleError(const QString& text);
    void setDoneMessage(const QString& text);
    void setLoading(bool value);
    void setLockdownEnabled(bool value);
    void setTogglingLockdown(bool value);
    void setPushFailed(bool services, bool failed);
    void refreshRows();

    std::optional<QString> storedText(const char* key) const;
    std::optional<QUuid> thisDeviceId() const;
    QList<QUuid> allDeviceIds() const;
    QString faviconFor(const QString& domain) const;

    // One push of either blocklist; `body` is made once the session is there.
    QCoro::Task<bool> push(bool services, std::function<nlohmann::ordered_json()> body, bool lockdown);
    // Loads the user's entries of one kind, newest first; a failure keeps the list.
    template <typename Entry>
    QCoro::Task<> loadEntries();
    template <typename Entry>
    QCoro::Task<> toggleEntry(Entry entry);
    template <typename Entry>
    QCoro::Task<> setEntryDevices(Entry entry, QList<QUuid> deviceIds);
    template <typename Entry>
    QCoro::Task<> removeEntry(Entry entry);
    template <typename Entry>
    QCoro::Task<> setEntrySchedule(Entry entry, std::optional<BlockSchedule> schedule);
    // Reads one entry back after a failed write, so the list shows what is stored.
    template <typename Entry>
    QCoro::Task<> reloadEntry(QUuid id);
    template <typename Entry>
    void replaceEntry(const QUuid& id, const std::function<void(Entry&)>& change);

    Services m_services;
    QList<CustomRule> m_rules;
    QList<BlockedService> m_blockedServices;
    QList<Device> m_userDevices;
    QSet<QUuid> m_togglingIDs;
    QSet<QString> m_addingServiceIds;
    BlocklistRowModel* m_ruleRows;
    BlocklistRowModel* m_serviceRows;
    bool m_isLoading = false;
    QString m_errorMessage;
    QString m_addRuleError;
    QString m_doneMessage;
    bool m_lockdownEnabled = false;
    bool m_isTogglingLockdown = false;
    LoadState m_rulesLoad;
    LoadState m_servicesLoad;
    LoadState m_devicesLoad;
    LoadState m_lockdownLoad;
    bool m_domainPushFailed = false;
    bool m_servicePushFailed = false;
    QString m_thisDeviceId;
    // Counts `clear` calls: work that began in another session than the current one drops its reply.
    quint64 m_session = 0;
};

} // namespace quelmo
