#pragma once

#include "Alerts.h"
#include "Device.h"

#include <QDateTime>
#include <QList>

#include <optional>

namespace quelmo {

// The state of one person the signed-in user watches, as partner cards show it. Kept in maps
// keyed by the partnership's id, never by the person's user id.
struct PartnerSummary {
    bool isProtected = false;
    std::optional<QDateTime> lastSeen;
    std::optional<QDateTime> protectionSince; // start of the current protection run
    qint64 activeRuleCount = 0;
    qint64 activeServiceCount = 0;
    bool notificationsEnabled = false;
};

// The summary of one person from their most recent device (none: not protected, never seen,
// notifications off), their tunnel alerts newest first and the counts of their active rules
// and services. The protection run starts at the newest "tunnel_enabled" alert unless a
// "tunnel_disabled" one is newer; it is none while not protected.
PartnerSummary partnerSummary(const std::optional<Device>& decidingDevice, const QList<QuelmoAlert>& tunnelAlerts,
                              qint64 activeRuleCount, qint64 activeServiceCount);

} // namespace quelmo
