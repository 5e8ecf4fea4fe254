#pragma once

#include <QList>
#include <QUuid>

#include <optional>

// What the device badge of a blocklist entry says, apart from its view.
namespace quelmo::DeviceBadge {

enum class BadgeKind { all, thisDevice, count, none };

struct BadgeMode {
    BadgeKind kind = BadgeKind::none;
    int count = 0; // the other devices targeted, for `count`

    bool operator==(const BadgeMode&) const = default;
};

// The entry's list as stored (none means every device), else the ids of all devices in order.
QList<QUuid> effectiveDeviceIds(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices);

// Positions in `allDevices`, in order, of the targeted devices other than this machine (every
// targeted one when this machine's id is unknown).
QList<int> otherTargetedDevices(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices,
                                const std::optional<QUuid>& thisDevice);

// `none` when nothing is targeted; `all` when the entry has no list or targets exactly the user's
// devices (the same devices, not merely as many); `thisDevice` when this machine is among them;
// else the number of other devices targeted (`none` when that is 0).
BadgeMode badgeMode(const std::optional<QList<QUuid>>& deviceIds, const QList<QUuid>& allDevices,
                    const std::optional<QUuid>& thisDevice);

} // namespace quelmo::DeviceBadge
