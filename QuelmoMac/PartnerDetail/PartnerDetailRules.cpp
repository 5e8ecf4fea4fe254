#include "PartnerDetailRules.h"

#include <Settings/SettingsRules.h>

#include <QCollator>
#include <QTimeZone>

#include <algorithm>

namespace quelmo {

const QStringList& protectionAlertTypes()
{
    static const QStringList types = {QStringLiteral("tunnel_enabled"), QStringLiteral("tunnel_disabled"),
                                      QStringLiteral("app_uninstalled")};
    return types;
}

QList<QuelmoAlert> visibleAlerts(const QList<QuelmoAlert>& alerts, const PartnerSharing& sharing)
{
    QList<QuelmoAlert> visible;
    for (const QuelmoAlert& alert : alerts) {
        if (alert.stopReason == QStringLiteral("stale_connection"))
            continue;
        const std::optional<bool>& shared =
            protectionAlertTypes().contains(alert.alertType) ? sharing.protection : sharing.blocklist;
        if (shared.value_or(true))
            visible.append(alert);
    }
    return visible;
}

DeviceInfo deviceInfoOf(const Device& device)
{
    return DeviceInfo{device.id, device.deviceName, device.platform};
}

QList<ActivityFeedItem> partnerFeedItems(const QList<QuelmoAlert>& alerts, const PartnerActor& actor,
                                         const std::function<std::optional<DeviceInfo>(const std::optional<QUuid>&)>& deviceInfo)
{
    QList<ActivityFeedItem> items;
    items.reserve(alerts.size());
    for (const QuelmoAlert& alert : alerts)
        items.append(ActivityFeedItem{alert, actor.name, actor.avatarId, actor.initials, {}, 0, deviceInfo(alert.deviceId)});
    return items;
}

LockdownState lockdownOf(const QList<Device>& devices)
{
    for (const Device& device : devices) {
        if (device.lockdownEnabled)
            return {true, device.lockdownEnabledAt};
    }
    return {};
}

int activeFilterCount(const std::optional<FilterConfig>& config)
{
    if (!config)
        return 0;
    return int(config->parental) + int(config->safeSearch.enabled) + int(config->safeBrowsing);
}

QString filterSummaryText(const std::optional<FilterConfig>& config)
{
    if (!config)
        return {};
    const int active = activeFilterCount(config);
    return active == 3 ? QStringLiteral("ALL ACTIVE") : QString::number(active) + QStringLiteral(" OF 3");
}

namespace {

template <typename Row, typename Name>
QList<Row> sortedByName(QList<Row> rows, const QLocale& locale, Name name)
{
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return collator.compare(name(a), name(b)) < 0; });
    return rows;
}

} // namespace

QList<CustomRule> sortedRulesByDomain(QList<CustomRule> rules, const QLocale& locale)
{
    return sortedByName(std::move(rules), locale, [](const CustomRule& r) { return r.domain; });
}

QList<BlockedService> sortedServicesByName(QList<BlockedService> services, const QLocale& locale)
{
    return sortedByName(std::move(services), locale, [](const BlockedService& s) { return s.serviceName; });
}

QString deviceDisplayName(const Device& device)
{
    if (device.deviceName && !device.deviceName->trimmed().isEmpty())
        return *device.deviceName;
    return platformLabel(device.platform);
}

QString monthStartFilterText(const QDateTime& now, const QTimeZone& zone)
{
    const QDate today = now.toTimeZone(zone).date();
    const QDateTime start(QDate(today.year(), today.month(), 1), QTime(0, 0), zone);
    return start.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

} // namespace quelmo
