#include "DeviceOrdering.h"

#include "Json.h"

#include <algorithm>

namespace quelmo {

QString userKey(const QUuid& userId)
{
    return uuidText(userId).toLower();
}

UserIdRow UserIdRow::decode(const Json& row)
{
    return {json::required<QUuid>(json::expectObject(row), "user_id")};
}

QList<Device> sortDevicesByRecency(QList<Device> devices)
{
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        if (a.tunnelConnected != b.tunnelConnected)
            return a.tunnelConnected;
        if (!a.lastSeen)
            return false;
        return !b.lastSeen || *a.lastSeen > *b.lastSeen;
    });
    return devices;
}

std::optional<Device> mostRecentDevice(const QList<Device>& devices)
{
    if (devices.isEmpty())
        return std::nullopt;
    return sortDevicesByRecency(devices).first();
}

QHash<QString, QList<Device>> devicesByUser(const QList<Device>& devices)
{
    return rowsByUser(devices);
}

QHash<QString, QList<QuelmoAlert>> alertsByUser(const QList<QuelmoAlert>& alerts)
{
    QHash<QString, QList<QuelmoAlert>> groups;
    for (const QuelmoAlert& alert : alerts)
        groups[alert.userId ? userKey(*alert.userId) : QString()].append(alert);
    return groups;
}

} // namespace quelmo
