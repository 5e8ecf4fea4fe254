#include "PartnerSummary.h"

namespace quelmo {

PartnerSummary partnerSummary(const std::optional<Device>& decidingDevice, const QList<QuelmoAlert>& tunnelAlerts,
                              qint64 activeRuleCount, qint64 activeServiceCount)
{
    PartnerSummary summary;
    summary.activeRuleCount = activeRuleCount;
    summary.activeServiceCount = activeServiceCount;
    if (!decidingDevice)
        return summary;
    summary.isProtected = decidingDevice->tunnelConnected;
    summary.lastSeen = decidingDevice->lastSeen;
    summary.notificationsEnabled = decidingDevice->notificationsEnabled;
    if (!summary.isProtected)
        return summary;
    for (const QuelmoAlert& alert : tunnelAlerts) {
        if (alert.alertType == QLatin1String("tunnel_enabled")) {
            summary.protectionSince = alert.createdAt;
            break;
        }
        if (alert.alertType == QLatin1String("tunnel_disabled"))
            break;
    }
    return summary;
}

} // namespace quelmo
