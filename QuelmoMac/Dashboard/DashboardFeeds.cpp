// What the home screen shows, derived from the loaded data: this Mac's device, the week, the feeds
// and the texts the views ask for.
#include "DashboardInternals.h"

#include <Alerts/AlertItems.h>
#include <Alerts/AlertRules.h>
#include <Models/DeviceOrdering.h>
#include <SharedDefaults.h>

#include <algorithm>

namespace quelmo {

namespace {

// Converts each item with `feedItemToVariant`, keeping the feed's order. An empty feed gives an
// empty list.
QVariantList feedToVariant(const QList<ActivityFeedItem>& feed)
{
    QVariantList items;
    items.reserve(feed.size());
    for (const ActivityFeedItem& item : feed)
        items.append(feedItemToVariant(item));
    return items;
}

} // namespace

// --- derived values ----------------------------------------------------------------------------

std::optional<Device> MacDashboardViewModel::currentDevice() const
{
    // Not stored: it is chosen again by `mostRecentDevice` over every loaded device on each call.
    return mostRecentDevice(m_devices);
}

// The registration moment is the `createdAt` of the first device in `m_devices` as loaded, and it
// stays empty when there are none. Today counts as connected only when a current device exists and
// its tunnel is connected.
std::vector<WeekEntry> MacDashboardViewModel::weekStatuses() const
{
    const std::optional<Device> current = currentDevice();
    std::optional<QDateTime> registered;
    if (!m_devices.isEmpty())
        registered = m_devices.first().createdAt;
    return quelmo::weekStatuses(m_monthDisconnectDays, registered, current && current->tunnelConnected,
                                m_services.calendar());
}

// Looks among the user's own devices and the cached devices of the watched people.
std::optional<DeviceInfo> MacDashboardViewModel::deviceInfo(const std::optional<QUuid>& deviceId) const
{
    return dashboard::deviceInfoFor(deviceId, m_devices, m_partnerDevicesCache);
}

// The sources are gathered fresh on each call, so the feed reflects the members as they are now.
QList<ActivityFeedItem> MacDashboardViewModel::sentFeed() const
{
    const dashboard::FeedSources sources{m_devices, m_partnerDevicesCache, m_names, m_alertRecipients, m_alertNoteCounts};
    return dashboard::sentFeed(m_alerts, sources);
}

// Built from the watched people's alerts, with the same sources as the sent feed.
QList<ActivityFeedItem> MacDashboardViewModel::receivedFeed() const
{
    const dashboard::FeedSources sources{m_devices, m_partnerDevicesCache, m_names, m_alertRecipients, m_alertNoteCounts};
    return dashboard::receivedFeed(m_partnerAlerts, sources);
}

// Builds the whole sent feed again and then trims it. Views read the cached `recentSentValue`
// instead.
QList<ActivityFeedItem> MacDashboardViewModel::recentSentFeed() const
{
    return dashboard::recentFeed(sentFeed());
}

QList<ActivityFeedItem> MacDashboardViewModel::recentReceivedFeed() const
{
    return dashboard::recentFeed(receivedFeed());
}

QVariant MacDashboardViewModel::protectionSinceValue() const
{
    // An unset moment becomes an invalid QVariant, not an invalid date.
    return m_protectionSince ? QVariant(*m_protectionSince) : QVariant();
}

QVariant MacDashboardViewModel::currentDeviceValue() const
{
    // With no current device the result is an invalid QVariant. Each optional field that is
    // missing becomes an invalid QVariant in the map.
    const std::optional<Device> device = currentDevice();
    if (!device)
        return {};
    return QVariantMap{
        {QStringLiteral("id"), uuidText(device->id)},
        {QStringLiteral("deviceName"), device->deviceName ? QVariant(*device->deviceName) : QVariant()},
        {QStringLiteral("platform"), device->platform ? QVariant(*device->platform) : QVariant()},
        {QStringLiteral("tunnelConnected"), device->tunnelConnected},
        {QStringLiteral("lastSeen"), device->lastSeen ? QVariant(*device->lastSeen) : QVariant()},
    };
}

QVariantList MacDashboardViewModel::weekStatusesValue() const
{
    return weekStatusesToVariant(weekStatuses());
}

QVariantList MacDashboardViewModel::deviceInfosValue() const
{
    return deviceInfosToVariant(deviceInfos());
}

// Built only while `m_feedCache` is empty, with both feeds read once. The loads call
// `invalidateFeeds` after changing alerts, recipients, note counts, names or partner devices.
const MacDashboardViewModel::FeedCache& MacDashboardViewModel::feeds() const
{
    if (!m_feedCache) {
        auto cache = std::make_unique<FeedCache>();
        cache->sent = sentFeed();
        cache->received = receivedFeed();
        cache->sentValue = feedToVariant(cache->sent);
        cache->receivedValue = feedToVariant(cache->received);
        // The recent lists are cut from the lists just built, so they always agree with the full
        // feeds.
        cache->recentSentValue = feedToVariant(dashboard::recentFeed(cache->sent));
        cache->recentReceivedValue = feedToVariant(dashboard::recentFeed(cache->received));
        m_feedCache = std::move(cache);
    }
    return *m_feedCache;
}

QVariantList MacDashboardViewModel::sentFeedValue() const
{
    return feeds().sentValue;
}

QVariantList MacDashboardViewModel::receivedFeedValue() const
{
    return feeds().receivedValue;
}

QVariantList MacDashboardViewModel::recentSentFeedValue() const
{
    return feeds().recentSentValue;
}

QVariantList MacDashboardViewModel::recentReceivedFeedValue() const
{
    return feeds().recentReceivedValue;
}

QString MacDashboardViewModel::formatDuration(const QVariant& since) const
{
    // A variant that holds no valid date, or no date at all, gives an empty text. The duration is
    // measured up to the calendar's `now`.
    const QDateTime start = since.toDateTime();
    if (!start.isValid())
        return {};
    return dashboard::formatDuration(start, m_services.calendar().now);
}

QString MacDashboardViewModel::lastActiveText(const QVariant& lastSeen) const
{
    const QDateTime seen = lastSeen.toDateTime();
    if (!seen.isValid())
        return {};
    // For example, a `lastSeen` of yesterday gives "Last active " followed by whatever
    // `relativeDateText` returns for it.
    return QStringLiteral("Last active ") + relativeDateText(seen, m_services.calendar().now);
}

// Rebuilds an opened item from its map and prefers the freshest copy of its alert. The user's own
// loaded alerts are searched first, then the watched people's. Only when neither holds it is the
// alert carried in the map used; whether it is the user's own is then decided by comparing its
// `userId` with the stored user id.
QVariant MacDashboardViewModel::feedItemFor(const QVariantMap& map) const
{
    const std::optional<ActivityFeedItem> opened = feedItemFromVariant(map);
    if (!opened)
        return {};
    const auto held = [&opened](const QList<QuelmoAlert>& alerts) {
        return std::find_if(alerts.begin(), alerts.end(), [&opened](const QuelmoAlert& a) { return a.id == opened->alert.id; });
    };
    const dashboard::FeedSources sources{m_devices, m_partnerDevicesCache, m_names, m_alertRecipients, m_alertNoteCounts};
    std::optional<ActivityFeedItem> item;
    if (const auto own = held(m_alerts); own != m_alerts.end()) {
        item = dashboard::openedItem(*opened, *own, true, sources);
    } else if (const auto theirs = held(m_partnerAlerts); theirs != m_partnerAlerts.end()) {
        item = dashboard::openedItem(*opened, *theirs, false, sources);
    } else {
        // Empty when there is no defaults store or no stored id.
        const QString me = m_services.defaults ? m_services.defaults->string(dashboard::queries::userIdKey).value_or(QString()) : QString();
        item = dashboard::openedItem(*opened, opened->alert, isOwnAlert(opened->alert.userId, me), sources);
    }
    // A map that no longer decodes, or an item `openedItem` refuses, gives an invalid QVariant.
    return item ? QVariant(feedItemToVariant(*item)) : QVariant();
}

QVariantMap MacDashboardViewModel::monitoredEntry(const QString& protectedUserId) const
{
    // Matches the text against `uuidText` of the protected id by exact comparison, and the first
    // matching display wins. A missing summary is passed as nullptr. With no match the result is
    // an empty map.
    for (const PartnershipDisplay& display : m_monitoringDisplays) {
        if (uuidText(display.partnership.protectedId) != protectedUserId)
            continue;
        const auto summary = m_partnerSummaries.constFind(display.partnership.id);
        return PartnershipListModel::entry(display, summary == m_partnerSummaries.constEnd() ? nullptr : &*summary);
    }
    return {};
}

} // namespace quelmo
