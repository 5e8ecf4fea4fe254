#pragma once

// The rules of the partner screens that need no backend: which of a person's alerts a partner
// may see, how they become feed rows, the lockdown and filter summaries, and the order of the
// read-only blocklist.

#include <Models/Alerts.h>
#include <Models/BlocklistRules.h>
#include <Models/Device.h>
#include <Models/Feed.h>

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quelmo {

// The alert types partners see under "protection alerts"; every other type is a blocklist change.
const QStringList& protectionAlertTypes();

// What a watched person lets partners see. Each switch is none until read; a failed read hides
// both kinds (it is not known what the person shares) and is marked so the screen can say it.
struct PartnerSharing {
    std::optional<bool> protection;
    std::optional<bool> blocklist;
    bool readFailed = false;

    static PartnerSharing failed() { return {false, false, true}; }
    bool isKnown() const { return protection.has_value(); }
};

// The alerts of `alerts` a partner is shown, in order: never a stale connection's, and of the
// rest only the kinds the person shares (a switch still unread hides nothing).
QList<QuelmoAlert> visibleAlerts(const QList<QuelmoAlert>& alerts, const PartnerSharing& sharing);

// How the other user of a partnership appears on each row of their feed.
struct PartnerActor {
    QString name;
    std::optional<QString> avatarId;
    QString initials;
};

// One feed item per alert, with the device looked up among the person's devices (none when the
// alert names no device or one the person no longer has).
QList<ActivityFeedItem> partnerFeedItems(const QList<QuelmoAlert>& alerts, const PartnerActor& actor,
                                         const std::function<std::optional<DeviceInfo>(const std::optional<QUuid>&)>& deviceInfo);

DeviceInfo deviceInfoOf(const Device& device);

// Lockdown as the first device with lockdown on tells it, in the list's order.
struct LockdownState {
    bool enabled = false;
    std::optional<QDateTime> enabledAt;

    bool operator==(const LockdownState&) const = default;
};
LockdownState lockdownOf(const QList<Device>& devices);

// Of the three filters (adult content, safe search by its master switch, safe browsing), how
// many are on; 0 without a configuration.
int activeFilterCount(const std::optional<FilterConfig>& config);
// "ALL ACTIVE", "2 OF 3"…; empty without a configuration.
QString filterSummaryText(const std::optional<FilterConfig>& config);

// The read-only blocklist's order: by name, ignoring case in the user's locale; names that
// compare equal keep the given order.
QList<CustomRule> sortedRulesByDomain(QList<CustomRule> rules, const QLocale& locale = QLocale());
QList<BlockedService> sortedServicesByName(QList<BlockedService> services, const QLocale& locale = QLocale());

// A device as its name is shown: its name, else what kind of device it is.
QString deviceDisplayName(const Device& device);

// The first moment of the month of `now` in `zone`, as the backend's filters take it:
// "yyyy-MM-ddTHH:mm:ssZ" in UTC.
QString monthStartFilterText(const QDateTime& now, const QTimeZone& zone);

} // namespace quelmo
