#include "RealtimeService.h"

#include <BackendClient.h>
#include <MacAuthService.h>
#include <Models/DeviceOrdering.h>
#include <Models/Json.h>

#include <QCoroSignal>

#include <algorithm>

namespace quelmo {

namespace {

QSet<QString> lowerCased(const QStringList& ids)
{
    QSet<QString> keys;
    for (const QString& id : ids)
        keys.insert(id.toLower());
    return keys;
}

QString changeType(const Json& change)
{
    const auto it = change.find("type");
    return it != change.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

const Json& changedRow(const Json& change, const char* key)
{
    static const Json none = Json::object();
    const auto it = change.find(key);
    return it != change.end() ? *it : none;
}

} // namespace

// Marks the end of an operation however its coroutine ends.
class RealtimeService::Turn {
public:
    explicit Turn(RealtimeService* service)
        : m_service(service)
    {
    }
    ~Turn()
    {
        if (m_service)
            m_service->finishTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    QPointer<RealtimeService> m_service;
};

RealtimeService& RealtimeService::shared()
{
    static RealtimeService* service = new RealtimeService({&BackendClient::shared(), MacAuthService::current()});
    return *service;
}

RealtimeService::RealtimeService(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
{
    if (m_services.auth)
        connect(m_services.auth, &MacAuthService::signedOut, this, [this] { QCoro::connect(reset(), this, [] {}); });
}

RealtimeService::~RealtimeService() = default;

QList<Device> RealtimeService::partnerDevices(const QUuid& userId) const
{
    QList<Device> devices;
    for (const Device& device : m_partnerDevices) {
        if (device.userId == userId)
            devices.append(device);
    }
    return devices;
}

void RealtimeService::setPartnerDevices(const QList<Device>& devices)
{
    // Kept grouped by person, so one person's devices can be replaced in place later.
    QList<Device> grouped;
    QStringList people;
    const auto byUser = devicesByUser(devices);
    for (const Device& device : devices) {
        const QString key = userKey(device.userId);
        if (!people.contains(key)) {
            people.append(key);
            grouped.append(byUser.value(key));
        }
    }
    m_partnerDevices = grouped;
    emit partnerDevicesChanged();
}

void RealtimeService::setPartnerDevices(const QUuid& userId, const QList<Device>& devices)
{
    qsizetype at = -1;
    QList<Device> kept;
    for (const Device& device : std::as_const(m_partnerDevices)) {
        if (device.userId == userId) {
            if (at < 0)
                at = kept.size();
        } else {
            kept.append(device);
        }
    }
    if (at < 0)
        at = kept.size();
    for (const Device& device : devices) {
        if (device.userId == userId)
            kept.insert(at++, device);
    }
    m_partnerDevices = kept;
    emit partnerDevicesChanged();
}

void RealtimeService::placeDevice(const Device& device)
{
    qsizetype lastOfUser = -1;
    for (qsizetype i = 0; i < m_partnerDevices.size(); ++i) {
        if (m_partnerDevices[i].id == device.id) {
            m_partnerDevices[i] = device;
            return;
        }
        if (m_partnerDevices[i].userId == device.userId)
            lastOfUser = i;
    }
    m_partnerDevices.insert(lastOfUser < 0 ? m_partnerDevices.size() : lastOfUser + 1, device);
}

QStringList RealtimeService::channelNames() const
{
    QStringList names;
    for (const auto& channel : {m_deviceChannel, m_alertChannel, m_rulesChannel, m_servicesChannel}) {
        if (channel)
            names.append(channel->name());
    }
    return names;
}

QPointer<RealtimeChannel>& RealtimeService::slot(Stream stream)
{
    switch (stream) {
    case Stream::Devices: return m_deviceChannel;
    case Stream::Alerts: return m_alertChannel;
    case Stream::Rules: return m_rulesChannel;
    case Stream::Services: break;
    }
    return m_servicesChannel;
}

QList<QPointer<RealtimeChannel>*> RealtimeService::channelSlots(Closing closing)
{
    switch (closing) {
    case Closing::None: return {};
    case Closing::Rules: return {&m_rulesChannel, &m_servicesChannel};
    case Closing::All: break;
    }
    return {&m_deviceChannel, &m_alertChannel, &m_rulesChannel, &m_servicesChannel};
}

QCoro::Task<> RealtimeService::waitForTurn(quint64 ticket)
{
    QPointer<RealtimeService> self(this);
    while (self && m_serving != ticket)
        co_await qCoro(this, &RealtimeService::turnFinished);
}

void RealtimeService::finishTurn()
{
    ++m_serving;
    // Waiters resume from the event loop, not inside the ending operation.
    QMetaObject::invokeMethod(this, &RealtimeService::turnFinished, Qt::QueuedConnection);
}

QCoro::Task<> RealtimeService::closeChannels(QList<QPointer<RealtimeChannel>*> channels)
{
    QPointer<RealtimeService> self(this);
    for (QPointer<RealtimeChannel>* held : channels) {
        RealtimeChannel* channel = *held;
        if (!channel)
            continue;
        co_await m_services.client->removeChannel(channel);
        if (!self)
            co_return;
    }
    for (QPointer<RealtimeChannel>* held : channels)
        *held = nullptr;
}

QCoro::Task<> RealtimeService::openChannel(Stream stream, QSet<QString> keys)
{
    struct Spec {
        const char* name;
        const char* table;
        RealtimeEvent event;
    };
    static const Spec specs[] = {
        {"partner-devices", "devices", RealtimeEvent::All},
        {"partner-alerts", "alerts", RealtimeEvent::Insert},
        {"partner-rules", "custom_rules", RealtimeEvent::All},
        {"partner-services", "blocked_services", RealtimeEvent::All},
    };
    const Spec& spec = specs[int(stream)];
    RealtimeChannel* channel = m_services.client->channel(QString::fromLatin1(spec.name));
    slot(stream) = channel;
    QPointer<RealtimeService> self(this);
    channel->onPostgresChanges(spec.event, QString::fromLatin1("public"), QString::fromLatin1(spec.table),
                               [self, stream, keys](const Json& change) {
                                   if (self)
                                       self->handleChange(stream, change, keys);
                               });
    // A failed subscription is not retried: the channel stays held and delivers nothing.
    co_await channel->subscribe();
}

void RealtimeService::handleChange(Stream stream, const Json& change, const QSet<QString>& keys)
{
    const QString type = changeType(change);
    try {
        switch (stream) {
        case Stream::Devices: {
            if (type != QLatin1String("UPDATE"))
                return;
            const Device device = realtimeDateDecoder().decode<Device>(changedRow(change, "record"));
            if (!keys.contains(userKey(device.id)))
                return;
            placeDevice(device);
            emit partnerDevicesChanged();
            return;
        }
        case Stream::Alerts: {
            if (type != QLatin1String("INSERT"))
                return;
            const QuelmoAlert alert = realtimeDateDecoder().decode<QuelmoAlert>(changedRow(change, "record"));
            if (!alert.deviceId || !keys.contains(userKey(*alert.deviceId)))
                return;
            // Each alert once: one delivered again (a rejoined channel) takes its old place.
            const auto known = std::find_if(m_recentAlerts.begin(), m_recentAlerts.end(),
                                            [&alert](const QuelmoAlert& held) { return held.id == alert.id; });
            if (known != m_recentAlerts.end())
                *known = alert;
            else
                m_recentAlerts.prepend(alert);
            if (m_recentAlerts.size() > maxRecentAlerts)
                m_recentAlerts.resize(maxRecentAlerts);
            emit recentAlertsChanged();
            return;
        }
        case Stream::Rules:
        case Stream::Services: {
            const Json& row = changedRow(change, type == QLatin1String("DELETE") ? "old_record" : "record");
            if (!keys.contains(userKey(realtimeDateDecoder().decode<UserIdRow>(row).userId)))
                return;
            ++m_partnerRulesVersion;
            emit partnerRulesVersionChanged();
            return;
        }
        }
    } catch (const DecodeError&) {
        // A record that does not decode is passed over.
    }
}

QCoro::Task<> RealtimeService::inTurn(Closing closing, QList<Stream> opening, QStringList ids, bool forget)
{
    QPointer<RealtimeService> self(this);
    co_await waitForTurn(m_nextTicket++);
    if (!self)
        co_return;
    Turn turn(this);
    if (forget)
        clearState();
    co_await closeChannels(channelSlots(closing));
    if (!self)
        co_return;
    // Changes that arrived while the channels closed belong to the ended session.
    if (forget)
        clearState();
    const QSet<QString> keys = lowerCased(ids);
    for (const Stream stream : opening) {
        co_await openChannel(stream, keys);
        if (!self)
            co_return;
    }
}

QCoro::Task<> RealtimeService::subscribeToPartnerActivity(QStringList partnerDeviceIds)
{
    QList<Stream> opening;
    if (!partnerDeviceIds.isEmpty())
        opening = {Stream::Devices, Stream::Alerts};
    return inTurn(Closing::All, opening, partnerDeviceIds, false);
}

QCoro::Task<> RealtimeService::subscribeToPartnerRules(QStringList partnerIds)
{
    // Nobody to follow leaves every channel as it is.
    if (partnerIds.isEmpty())
        return inTurn(Closing::None, {}, {}, false);
    // The channels of an earlier rules subscription are replaced, not left listening.
    return inTurn(Closing::Rules, {Stream::Rules, Stream::Services}, partnerIds, false);
}

QCoro::Task<> RealtimeService::unsubscribeAll()
{
    return inTurn(Closing::All, {}, {}, false);
}

QCoro::Task<> RealtimeService::reset()
{
    return inTurn(Closing::All, {}, {}, true);
}

void RealtimeService::clearState()
{
    m_partnerDevices.clear();
    m_recentAlerts.clear();
    emit partnerDevicesChanged();
    emit recentAlertsChanged();
}

} // namespace quelmo
