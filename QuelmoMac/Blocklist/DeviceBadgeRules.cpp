#include "DeviceBadgeRules.h"

#include <QSet>

namespace quelmo::DeviceBadge {

QList<QUuid> effectiveDeviceIds(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices)
{
    return deviceIds ? *deviceIds : allDevices;
}

QList<int> otherTargetedDevices(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices,
                                const std::optional<QUuid>& thisDevice)
{
    const QList<QUuid> targeted = effectiveDeviceIds(deviceIds, allDevices);
    QList<int> positions;
    for (int i = 0; i < allDevices.size(); ++i) {
        if (targeted.contains(allDevices[i]) && (!thisDevice || allDevices[i] != *thisDevice))
            positions.append(i);
    }
    return positions;
}

BadgeMode badgeMode(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices,
                    const std::optional<QUuid>& thisDevice)
{
    const QList<QUuid> targeted = effectiveDeviceIds(deviceIds, allDevices);
    if (targeted.isEmpty())
        return {BadgeKind::none};
    if (!deviceIds || QSet<QUuid>(deviceIds->begin(), deviceIds->end()) == QSet<QUuid>(allDevices.begin(), allDevices.end()))
        return {BadgeKind::all};
    if (thisDevice && targeted.contains(*thisDevice))
        return {BadgeKind::thisDevice};
    const int others = int(otherTargetedDevices(deviceIds, allDevices, thisDevice).size());
    return others > 0 ? BadgeMode{BadgeKind::count, others} : BadgeMode{BadgeKind::none};
}

} // namespace quelmo::DeviceBadge
