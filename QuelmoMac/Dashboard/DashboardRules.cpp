/*
 * Turns the rows and records the dashboard view model holds into what the home screen shows, with
 * no state of its own. `watchedNames` and `recipientsByAlert` build the lookup tables that a
 * `FeedSources` carries. `sentFeed` and `receivedFeed` read those tables once per alert.
 * `openedItem` rebuilds one item through the same two feeds, then falls back to the opened item's
 * values for whatever the tables lack. Alerts of a stale connection are dropped from both feeds,
 * and so from `openedItem` too.
 */
#include "DashboardRules.h"

#include <Models/DeviceOrdering.h>
#include <Models/PersonName.h>

#include <QSet>

namespace quelmo::dashboard {

namespace {

// Fallback name for partners without a display name, unknown recipients and alert owners missing
// from the watched names.
const QString partnerName = QStringLiteral("Partner");

bool isStale(const QuelmoAlert& alert)
{
    return alert.stopReason == QStringLiteral("stale_connection");
}

} // namespace

NoteRow NoteRow::decode(const Json& row)
{
    // The row must be an object with "alert_id" as a UUID.
    return {json::required<QUuid>(json::expectObject(row), "alert_id")};
}

PartnerInfo PartnerInfo::decode(const Json& row)
{
    // Built once and shared by every call; each entry binds a JSON key to the member it fills.
    static constexpr auto fields = std::make_tuple(json::field("id", &PartnerInfo::id),
                                                   json::field("display_name", &PartnerInfo::displayName),
                                                   json::field("avatar_id", &PartnerInfo::avatarId));
    return json::decodeFields<PartnerInfo>(row, fields);
}

QString formatDuration(const QDateTime& since, const QDateTime& now)
{
    // Milliseconds divided by 1000 truncate toward zero, so a start in the future gives a negative
    // count and lands in the "1MIN" case.
    const qint64 s = since.msecsTo(now) / 1000;
    // Example: 90000 s gives 1 day and (90000/3600) % 24 = 25 % 24 = 1, so "1D 1H".
    if (s >= 86400)
        return QStringLiteral("%1D %2H").arg(s / 86400).arg((s / 3600) % 24);
    if (s >= 3600)
        return QStringLiteral("%1H %2MIN").arg(s / 3600).arg((s / 60) % 60);
    // Example: 119 s gives "1MIN" and 150 s gives 150 / 60 = "2MIN".
    return QString::number(s < 120 ? 1 : s / 60) + QLatin1String("MIN");
}

WatchedNames watchedNames(const QList<AppUser>& users)
{
    WatchedNames names;
    for (const AppUser& user : users) {
        // Keyed through `userKey`, as `receivedFeed` and `openedItem` look owners up, so both
        // sides must use the same function.
        const QString key = userKey(user.id);
        const QString name = personName(user.displayName, user.email);
        names.displayNames.insert(key, shortName(name));
        names.avatarIds.insert(key, user.avatarId);
        names.initials.insert(key, personInitials(name));
    }
    return names;
}

QStringList recipientPartnerIds(const QList<AlertRecipient>& rows)
{
    QStringList ids;
    // The set only filters repeats; the list keeps first-seen order, so rows A, B, A give [A, B].
    QSet<QUuid> seen;
    for (const AlertRecipient& row : rows) {
        if (!seen.contains(row.partnerId)) {
            seen.insert(row.partnerId);
            ids.append(uuidText(row.partnerId));
        }
    }
    return ids;
}

QHash<QUuid, QList<RecipientInfo>> recipientsByAlert(const QList<AlertRecipient>& rows,
                                                     const QList<PartnerInfo>& partners)
{
    QHash<QUuid, RecipientInfo> templates;
    for (const PartnerInfo& partner : partners) {
        const QString name = partner.displayName.value_or(partnerName);
        // The `pushed` value here is a placeholder; it is overwritten for each recipient row.
        templates.insert(partner.id, RecipientInfo{shortName(name), partner.avatarId, personInitials(name), false});
    }
    const RecipientInfo unknown{partnerName, std::nullopt, QStringLiteral("??"), false};
    QHash<QUuid, QList<RecipientInfo>> byAlert;
    for (const AlertRecipient& row : rows) {
        // A copy, so setting `pushed` never changes the template shared by other alerts.
        RecipientInfo recipient = templates.value(row.partnerId, unknown);
        recipient.pushed = row.pushedAt.has_value();
        // `operator[]` creates an alert's list on its first row, so recipients keep row order.
        byAlert[row.alertId].append(recipient);
    }
    return byAlert;
}

std::optional<DeviceInfo> deviceInfoFor(const std::optional<QUuid>& deviceId, const QList<Device>& devices,
                                        const QList<Device>& partnerDevices)
{
    if (!deviceId)
        return std::nullopt;
    // The user's own devices are searched first, and the first id match wins.
    for (const QList<Device>* list : {&devices, &partnerDevices}) {
        for (const Device& device : *list) {
            if (device.id == *deviceId)
                return DeviceInfo{device.id, device.deviceName, device.platform};
        }
    }
    return std::nullopt;
}

QList<DeviceInfo> deviceInfos(const QList<Device>& devices)
{
    QList<DeviceInfo> infos;
    infos.reserve(devices.size());
    for (const Device& device : devices)
        infos.append(DeviceInfo{device.id, device.deviceName, device.platform});
    return infos;
}

QList<ActivityFeedItem> sentFeed(const QList<QuelmoAlert>& alerts, const FeedSources& sources)
{
    QList<ActivityFeedItem> feed;
    for (const QuelmoAlert& alert : alerts) {
        if (isStale(alert))
            continue;
        // Missing hash entries give an empty recipient list and a note count of 0.
        feed.append(ActivityFeedItem{alert, QStringLiteral("You"), std::nullopt, QString(),
                                     sources.recipients.value(alert.id), sources.noteCounts.value(alert.id),
                                     deviceInfoFor(alert.deviceId, sources.devices, sources.partnerDevices)});
    }
    return feed;
}

QList<ActivityFeedItem> receivedFeed(const QList<QuelmoAlert>& alerts, const FeedSources& sources)
{
    QList<ActivityFeedItem> feed;
    for (const QuelmoAlert& alert : alerts) {
        if (isStale(alert))
            continue;
        // An alert without an owner looks up the empty key and normally falls back to "Partner"
        // and "?".
        const QString key = alert.userId ? userKey(*alert.userId) : QString();
        feed.append(ActivityFeedItem{alert, sources.names.displayNames.value(key, partnerName),
                                     sources.names.avatarIds.value(key), sources.names.initials.value(key, QStringLiteral("?")),
                                     {}, sources.noteCounts.value(alert.id),
                                     deviceInfoFor(alert.deviceId, sources.devices, sources.partnerDevices)});
    }
    return feed;
}

std::optional<ActivityFeedItem> openedItem(const ActivityFeedItem& opened, const QuelmoAlert& alert, bool own,
                                           const FeedSources& sources)
{
    const QList<ActivityFeedItem> built = own ? sentFeed({alert}, sources) : receivedFeed({alert}, sources);
    // The one-alert feed is empty only when the alert is stale.
    if (built.isEmpty())
        return std::nullopt;
    ActivityFeedItem item = built.first();
    const QString owner = alert.userId ? userKey(*alert.userId) : QString();
    // The opened name, avatar and initials are kept only for someone else's alert whose owner is
    // absent from the held names, and only when the opened item has a name.
    if (!own && !sources.names.displayNames.contains(owner) && !opened.actorName.isEmpty()) {
        item.actorName = opened.actorName;
        item.avatarId = opened.avatarId;
        item.initials = opened.initials;
    }
    if (!sources.recipients.contains(alert.id))
        item.recipients = opened.recipients;
    if (!sources.noteCounts.contains(alert.id))
        item.noteCount = opened.noteCount;
    if (!item.deviceInfo)
        item.deviceInfo = opened.deviceInfo;
    return item;
}

QList<ActivityFeedItem> recentFeed(const QList<ActivityFeedItem>& feed)
{
    // For four or more items this returns the first three.
    return feed.size() < 4 ? feed : feed.first(3);
}

std::optional<QDateTime> protectionSinceOf(const QList<Device>& devices, const QList<QuelmoAlert>& alerts)
{
    const std::optional<Device> current = mostRecentDevice(devices);
    if (!current || !current->tunnelConnected)
        return std::nullopt;
    // Relies on `alerts` being newest first: the first alert of the current device decides,
    // whether it enables or disables.
    for (const QuelmoAlert& alert : alerts) {
        if (alert.deviceId != current->id)
            continue;
        if (alert.alertType == QLatin1String("tunnel_enabled"))
            return alert.createdAt;
        if (alert.alertType == QLatin1String("tunnel_disabled"))
            return std::nullopt;
    }
    return std::nullopt;
}

QString monthStartBound(const CalendarContext& calendar)
{
    const QDate today = calendar.today();
    // Midnight in the calendar's zone, then converted; in a zone at UTC+2 the bound falls at 22:00
    // UTC on the previous day.
    const QDateTime start(QDate(today.year(), today.month(), 1), QTime(0, 0), calendar.zone);
    return start.toUTC().toString(Qt::ISODate);
}

DaySet monthDisconnectDays(const QList<QuelmoAlert>& alerts, const CalendarContext& calendar)
{
    const std::vector<DayAlert> days = dayAlerts<QList<QuelmoAlert>>(alerts);
    return violationDays(days, calendar);
}

} // namespace quelmo::dashboard
