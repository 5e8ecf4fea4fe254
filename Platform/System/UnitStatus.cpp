#include "UnitStatus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <QCoroDBusPendingReply>
#include <QCoroTimer>

namespace quelmo {

namespace {

UnitStatusSource* sharedOverride = nullptr;

const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
// A service manager that does not answer within this is not waited for.
constexpr int callTimeout = 2000;

QDBusPendingReply<QDBusObjectPath> getUnit(QDBusConnection& bus, const QString& unitName)
{
    QDBusMessage call = QDBusMessage::createMethodCall(systemdService, QStringLiteral("/org/freedesktop/systemd1"),
                                                       QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("GetUnit"));
    call << unitName;
    return bus.asyncCall(call, callTimeout);
}

QDBusPendingReply<QDBusVariant> getProperty(QDBusConnection& bus, const QString& path, bool ofService, const char* name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(systemdService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << (ofService ? QStringLiteral("org.freedesktop.systemd1.Service") : QStringLiteral("org.freedesktop.systemd1.Unit"))
         << QString::fromLatin1(name);
    return bus.asyncCall(call, callTimeout);
}

} // namespace

UnitStatusSource& UnitStatusSource::shared()
{
    if (sharedOverride)
        return *sharedOverride;
    static SystemdUnitStatus systemd;
    return systemd;
}

void UnitStatusSource::setShared(UnitStatusSource* source)
{
    sharedOverride = source;
}

QCoro::Task<std::optional<UnitStatus>> SystemdUnitStatus::status(QString unitName)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        co_return std::nullopt;
    // Not loaded (never started, or collected): the unit says nothing.
    const QDBusPendingReply<QDBusObjectPath> unit = co_await getUnit(bus, unitName);
    if (unit.isError())
        co_return std::nullopt;
    const QString path = unit.value().path();
    // All three asked at once, then awaited in order.
    QDBusPendingReply<QDBusVariant> activeCall = getProperty(bus, path, false, "ActiveState");
    QDBusPendingReply<QDBusVariant> subCall = getProperty(bus, path, false, "SubState");
    QDBusPendingReply<QDBusVariant> resultCall = getProperty(bus, path, true, "Result");
    const QDBusPendingReply<QDBusVariant> active = co_await activeCall;
    const QDBusPendingReply<QDBusVariant> sub = co_await subCall;
    const QDBusPendingReply<QDBusVariant> result = co_await resultCall;
    if (active.isError() || sub.isError())
        co_return std::nullopt;
    UnitStatus status;
    status.activeState = active.value().variant().toString();
    status.subState = sub.value().variant().toString();
    if (!result.isError())
        status.result = result.value().variant().toString();
    co_return status;
}

void ScriptedUnitStatus::set(const QString& unitName, std::optional<UnitStatus> status)
{
    if (status)
        m_units.insert(unitName, *status);
    else
        m_units.remove(unitName);
}

QCoro::Task<std::optional<UnitStatus>> ScriptedUnitStatus::status(QString unitName)
{
    ++m_asked;
    // What the unit is when asked, answered later as the bus would.
    std::optional<UnitStatus> answer;
    if (const auto found = m_units.constFind(unitName); found != m_units.constEnd())
        answer = *found;
    if (m_delay.count() > 0)
        co_await QCoro::sleepFor(m_delay);
    co_return answer;
}

} // namespace quelmo
