#include "MacBlocklistViewModel.h"

#include <BackendClient.h>
#include <MacAuthService.h>
#include <Models/BlocklistRules.h>
#include <Models/Device.h>
#include <Models/Json.h>
#include <SharedDefaults.h>

#include <QPointer>

namespace quelmo {
namespace {

QString idText(const std::optional<QUuid>& id)
{
    return id ? uuidText(*id) : QString();
}

QVariantMap ruleEntry(const CustomRule& rule)
{
    return {{QStringLiteral("id"), idText(rule.id)},
            {QStringLiteral("domain"), rule.domain},
            {QStringLiteral("isActive"), rule.isActive}};
}

QVariantMap serviceEntry(const BlockedService& service)
{
    return {{QStringLiteral("id"), idText(service.id)},
            {QStringLiteral("serviceId"), service.serviceId},
            {QStringLiteral("serviceName"), service.serviceName},
            {QStringLiteral("isActive"), service.isActive}};
}

} // namespace

MacBlocklistViewModel::MacBlocklistViewModel(QObject* parent)
    : MacBlocklistViewModel(Services{&BackendClient::shared(), &SharedDefaults::shared(), MacAuthService::current()}, parent)
{
}

MacBlocklistViewModel::MacBlocklistViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
{
    if (m_services.auth)
        connect(m_services.auth, &MacAuthService::signedOut, this, &MacBlocklistViewModel::clear);
}

void MacBlocklistViewModel::clear()
{
    ++m_session;
    m_rules.clear();
    m_blockedServices.clear();
    m_lockdownEnabled = false;
    m_userDevices.clear();
    emit rulesChanged();
    emit blockedServicesChanged();
    emit lockdownEnabledChanged();
    emit userDevicesChanged();
    setErrorMessage({});
}

void MacBlocklistViewModel::setErrorMessage(const QString& text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

template <typename Row>
QCoro::Task<> MacBlocklistViewModel::fetchUserList(QString table, QVariantList& list, void (MacBlocklistViewModel::*changed)(),
                                                   QVariantMap (*entry)(const Row&))
{
    QPointer self(this);
    const quint64 session = m_session;
    const auto userId = m_services.defaults->string(QStringLiteral("user_id"));
    if (!userId)
        co_return;
    const BackendResult result = co_await m_services.client->from(table)
                                     .select()
                                     .eq(QStringLiteral("user_id"), *userId)
                                     .order(QStringLiteral("created_at"), false)
                                     .execute();
    if (!self || session != m_session)
        co_return;
    if (!result.ok()) {
        setErrorMessage(result.error);
        co_return;
    }
    try {
        QVariantList entries;
        for (const Row& row : decodeList<Row>(result.json))
            entries << entry(row);
        list = entries;
        emit (this->*changed)();
    } catch (const std::exception& error) {
        setErrorMessage(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> MacBlocklistViewModel::fetchRules()
{
    return fetchUserList<CustomRule>(QStringLiteral("custom_rules"), m_rules, &MacBlocklistViewModel::rulesChanged,
                                     ruleEntry);
}

QCoro::Task<> MacBlocklistViewModel::fetchServices()
{
    return fetchUserList<BlockedService>(QStringLiteral("blocked_services"), m_blockedServices,
                                         &MacBlocklistViewModel::blockedServicesChanged, serviceEntry);
}

QCoro::Task<> MacBlocklistViewModel::fetchLockdownState()
{
    QPointer self(this);
    const quint64 session = m_session;
    const auto deviceId = m_services.defaults->string(QStringLiteral("device_id"));
    if (!deviceId)
        co_return;
    const BackendResult result = co_await m_services.client->from(QStringLiteral("devices"))
                                     .select()
                                     .eq(QStringLiteral("id"), *deviceId)
                                     .maybeSingle()
                                     .execute();
    if (!self || session != m_session || !result.ok() || result.json.is_null())
        co_return;
    try {
        const bool enabled = Device::decode(result.json).lockdownEnabled;
        if (enabled != m_lockdownEnabled) {
            m_lockdownEnabled = enabled;
            emit lockdownEnabledChanged();
        }
    } catch (const std::exception&) {
    }
}

QCoro::Task<> MacBlocklistViewModel::fetchDevices()
{
    QPointer self(this);
    const quint64 session = m_session;
    const auto userId = m_services.defaults->string(QStringLiteral("user_id"));
    if (!userId)
        co_return;
    const BackendResult result = co_await m_services.client->from(QStringLiteral("devices"))
                                     .select()
                                     .eq(QStringLiteral("user_id"), *userId)
                                     .order(QStringLiteral("created_at"), true)
                                     .execute();
    if (!self || session != m_session || !result.ok())
        co_return;
    try {
        QVariantList devices;
        for (const Device& device : decodeList<Device>(result.json))
            devices << QVariantMap{{QStringLiteral("id"), uuidText(device.id)},
                                   {QStringLiteral("deviceName"), device.deviceName.value_or(QString())},
                                   {QStringLiteral("platform"), device.platform.value_or(QString())}};
        m_userDevices = devices;
        emit userDevicesChanged();
    } catch (const std::exception&) {
    }
}

void MacBlocklistViewModel::loadRules()
{
    QCoro::connect(fetchRules(), this, [] {});
}

void MacBlocklistViewModel::loadServices()
{
    QCoro::connect(fetchServices(), this, [] {});
}

void MacBlocklistViewModel::loadLockdownState()
{
    QCoro::connect(fetchLockdownState(), this, [] {});
}

void MacBlocklistViewModel::loadDevices()
{
    QCoro::connect(fetchDevices(), this, [] {});
}

} // namespace quelmo
