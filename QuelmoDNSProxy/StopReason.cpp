#include "StopReason.h"

#include <array>

namespace quelmo {

QString stopReasonName(int reason)
{
    static constexpr std::array<const char*, 17> names = {
        "none", "user_initiated", "provider_failed", "no_network", "network_change",
        "provider_disabled", "auth_canceled", "config_failed", "idle_timeout", "config_disabled",
        "config_removed", "superceded", "user_logout", "user_switch", "connection_failed",
        "sleep", "app_update",
    };
    if (reason >= 0 && reason < int(names.size()))
        return QString::fromLatin1(names[size_t(reason)]);
    return QStringLiteral("unknown_%1").arg(reason);
}

bool isCriticalStopReason(int reason)
{
    switch (reason) {
    case 1: case 5: case 9: case 10: case 12: case 13:
        return true;
    default:
        return false;
    }
}

} // namespace quelmo
