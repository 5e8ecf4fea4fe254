#pragma once

#include <Models/Alerts.h>
#include <Models/Device.h>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <QCoroTask>

#include <nlohmann/json.hpp>

namespace quelmo {

class BackendClient;
class MacAuthService;
class RealtimeChannel;

// The application's one live view of the people the signed-in user watches: their devices,
// their newest alerts and a counter that moves whenever one of their blocklists changes. Four
// realtime channels keep it current; screens never touch the channels, they read the published
// state and follow its change signals (read the current value when you connect).
//
// Published state (main thread only):
//   partnerDevices()        every watched person's devices, kept per person: writing one person's
//                           devices never touches another's. People keep the order in which they
//                           were first written, each person's devices the order given.
//   partnerDevices(userId)  one person's devices.
//   recentAlerts()          alerts of the watched devices that arrived live, newest first, at most 50.
//   partnerRulesVersion()   goes up by one (wrapping) for every insert, update or delete of a watched
//                           person's custom rule or blocked service; only its changes mean something.
//
// Writers of the devices: the dashboard's load replaces them all (setPartnerDevices(list)), a
// partner screen's load replaces one person's (setPartnerDevices(userId, list)), and the
// "partner-devices" channel replaces or adds single devices of the subscribed ids.
//
// Channels: subscribeToPartnerActivity closes all four channels, then opens "partner-devices"
// (updates of the listed devices) and "partner-alerts" (inserts of alerts of the listed devices);
// subscribeToPartnerRules closes and reopens "partner-rules" and "partner-services" for the listed
// people. Operations run one at a time, in the order they were called, so a dashboard that asks
// for the activity and then the rules ends with all four channels open. Signing out closes every
// channel and empties the devices and alerts. No operation fails towards its caller; a channel
// whose subscription failed stays held and delivers nothing.
class RealtimeService : public QObject {
    Q_OBJECT

public:
    struct Services {
        BackendClient* client = nullptr;
        // Whose `signedOut` resets the service; none: only `reset` does.
        MacAuthService* auth = nullptr;
    };

    // The process's one instance, made on first use over the shared backend client and the
    // application's session service.
    static RealtimeService& shared();

    explicit RealtimeService(Services services, QObject* parent = nullptr);
    ~RealtimeService() override;

    static constexpr qsizetype maxRecentAlerts = 50;

    const QList<Device>& partnerDevices() const { return m_partnerDevices; }
    QList<Device> partnerDevices(const QUuid& userId) const;
    const QList<QuelmoAlert>& recentAlerts() const { return m_recentAlerts; }
    quint64 partnerRulesVersion() const { return m_partnerRulesVersion; }

    void setPartnerDevices(const QList<Device>& devices);
    void setPartnerDevices(const QUuid& userId, const QList<Device>& devices);

    // Device ids and user ids as UUID text, of either case.
    QCoro::Task<> subscribeToPartnerActivity(QStringList partnerDeviceIds);
    QCoro::Task<> subscribeToPartnerRules(QStringList partnerIds);
    QCoro::Task<> unsubscribeAll();
    // Closes every channel and empties the devices and the alerts.
    QCoro::Task<> reset();

    // The names of the channels held now, in the order devices, alerts, rules, services.
    QStringList channelNames() const;

signals:
    void partnerDevicesChanged();
    void recentAlertsChanged();
    void partnerRulesVersionChanged();

    // Operations wait here for the ones called before them.
    void turnFinished();

private:
    enum class Stream { Devices, Alerts, Rules, Services };
    enum class Closing { None, Rules, All };
    class Turn;

    QCoro::Task<> waitForTurn(quint64 ticket);
    void finishTurn();
    QCoro::Task<> closeChannels(QList<QPointer<RealtimeChannel>*> channels);
    QCoro::Task<> openChannel(Stream stream, QSet<QString> keys);
    QPointer<RealtimeChannel>& slot(Stream stream);
    QList<QPointer<RealtimeChannel>*> channelSlots(Closing closing);
    // One operation, after those called before it: closes channels, empties the lists when
    // `forget`, then opens `opening` for the ids.
    QCoro::Task<> inTurn(Closing closing, QList<Stream> opening, QStringList ids, bool forget);
    void handleChange(Stream stream, const Json& change, const QSet<QString>& keys);
    void placeDevice(const Device& device);
    void clearState();

    Services m_services;
    QList<Device> m_partnerDevices;
    QList<QuelmoAlert> m_recentAlerts;
    quint64 m_partnerRulesVersion = 0;
    QPointer<RealtimeChannel> m_deviceChannel;
    QPointer<RealtimeChannel> m_alertChannel;
    QPointer<RealtimeChannel> m_rulesChannel;
    QPointer<RealtimeChannel> m_servicesChannel;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};

} // namespace quelmo
