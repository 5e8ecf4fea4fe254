#pragma once

// The home dashboard's pure rules: the protection time of the hero, the two activity feeds, the
// start of this Mac's protection run, the disconnect days of the month and the names the feeds
// show. No state and no Qt objects: the view model feeds them what it holds.

#include <DayRules.h>
#include <Models/AppUser.h>
#include <Models/Alerts.h>
#include <Models/Device.h>
#include <Models/DeviceOrdering.h>
#include <Models/Feed.h>
#include <Models/Json.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace quelmo::dashboard {

// Rows of the narrow queries. A missing or malformed required key fails the whole reply.

// A row that selects only "alert_id" of `alert_notes`.
struct NoteRow {
    QUuid alertId;
    static NoteRow decode(const Json& row);
};

// A row of `users` selected as "id, display_name, avatar_id": a recipient of the user's alerts.
struct PartnerInfo {
    QUuid id;
    std::optional<QString> displayName;
    std::optional<QString> avatarId;
    static PartnerInfo decode(const Json& row);
};

// The time protection has run, as the hero shows it: "1MIN" under two minutes (also for a start
// in the future), "45MIN", "2H 5MIN", "1D 0H". Whole seconds, cut toward zero.
QString formatDuration(const QDateTime& since, const QDateTime& now);

// How the received feed names the people the user watches, keyed by `userKey` of their id: the
// short name, the avatar (none without one) and the initials of the person's name (display name,
// else e-mail, else "Partner").
struct WatchedNames {
    QHash<QString, QString> displayNames;
    QHash<QString, std::optional<QString>> avatarIds;
    QHash<QString, QString> initials;
};
WatchedNames watchedNames(const QList<AppUser>& users);

// Whom each alert went to, in the order of the recipient rows: the partner's short name and
// initials from its display name (else "Partner"), its avatar, and whether it was pushed. A
// partner whose row is missing shows as "Partner" with "??".
QHash<QUuid, QList<RecipientInfo>> recipientsByAlert(const QList<AlertRecipient>& rows,
                                                     const QList<PartnerInfo>& partners);
// The distinct partners of the rows, as upper-case text.
QStringList recipientPartnerIds(const QList<AlertRecipient>& rows);

// What the feeds are built from: everything the view model holds about alerts and people.
struct FeedSources {
    const QList<Device>& devices;
    const QList<Device>& partnerDevices;
    const WatchedNames& names;
    const QHash<QUuid, QList<RecipientInfo>>& recipients;
    const QHash<QUuid, qint64>& noteCounts;
};

// The device an alert names: the user's devices first, then the watched people's.
std::optional<DeviceInfo> deviceInfoFor(const std::optional<QUuid>& deviceId, const QList<Device>& devices,
                                        const QList<Device>& partnerDevices);
QList<DeviceInfo> deviceInfos(const QList<Device>& devices);

// The user's own alerts as "You" with their recipients, and the watched people's alerts under
// their names; alerts of a connection gone stale are left out of both.
QList<ActivityFeedItem> sentFeed(const QList<QuelmoAlert>& alerts, const FeedSources& sources);
QList<ActivityFeedItem> receivedFeed(const QList<QuelmoAlert>& alerts, const FeedSources& sources);
// The item an opened alert shows, built as the feeds build theirs from what is held now, so the
// alert reads the same whichever way it was opened and follows the people's records as they
// arrive. `alert` is the alert's own row when a feed holds it (`own`: the user's feed), else the
// opened item's alert; what the records do not hold yet (an unknown owner's name and picture,
// the recipients, device and note count) stays as opened. None for an alert the feeds leave out.
std::optional<ActivityFeedItem> openedItem(const ActivityFeedItem& opened, const QuelmoAlert& alert, bool own,
                                           const FeedSources& sources);
// What a home card lists: the whole feed up to three items, else its first three.
QList<ActivityFeedItem> recentFeed(const QList<ActivityFeedItem>& feed);

// Since when this Mac (the user's most recent device) has been protected without a break: its
// newest "tunnel_enabled" alert among `alerts` (newest first), unless a "tunnel_disabled" one of
// the same device is newer. None while the device is not connected, or when no start is held.
std::optional<QDateTime> protectionSinceOf(const QList<Device>& devices, const QList<QuelmoAlert>& alerts);

// Midnight of the first day of the calendar's month, as the UTC text the month query starts at.
QString monthStartBound(const CalendarContext& calendar);
// Days of the calendar's month on which an alert switched protection off (stale connections
// aside).
DaySet monthDisconnectDays(const QList<QuelmoAlert>& alerts, const CalendarContext& calendar);

} // namespace quelmo::dashboard
