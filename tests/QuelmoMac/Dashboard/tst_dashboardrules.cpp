// The home dashboard's rules: the protection time, the feeds with their names, recipients and
// devices, the start of this Mac's protection run and the disconnect days of the month.
#include "../Models/Printers.h"

#include <Dashboard/DashboardRules.h>
#include <Models/DeviceOrdering.h>

#include <gtest/gtest.h>

using namespace quelmo;
using namespace quelmo::dashboard;

namespace {

// Fixed ids shared by the tests below. `me` owns alerts by default, `watched` is the person being
// watched, and the three device ids link alerts to devices.
const QUuid me = QUuid::fromString(QStringLiteral("0A0A0A0A-0000-4000-8000-00000000000A"));
const QUuid watched = QUuid::fromString(QStringLiteral("0B0B0B0B-0000-4000-8000-00000000000B"));
const QUuid mac = QUuid::fromString(QStringLiteral("D0D0D0D0-0000-4000-8000-000000000001"));
const QUuid phone = QUuid::fromString(QStringLiteral("D0D0D0D0-0000-4000-8000-000000000002"));
const QUuid watchedMac = QUuid::fromString(QStringLiteral("D0D0D0D0-0000-4000-8000-000000000003"));

// parseTimestamp's optional is dereferenced directly, so every text passed in must parse; all
// callers pass literal UTC timestamps.
QDateTime at(const char* text)
{
    return *parseTimestamp(QString::fromLatin1(text));
}

// Platform is always "macos"; any field not set here keeps Device's default.
Device device(QUuid id, QUuid user, bool connected, std::optional<QDateTime> lastSeen, const char* name)
{
    Device d;
    d.id = id;
    d.userId = user;
    d.tunnelConnected = connected;
    d.lastSeen = lastSeen;
    d.deviceName = QString::fromLatin1(name);
    d.platform = QStringLiteral("macos");
    return d;
}

// Each call draws a fresh random id, so no two alerts built here share an id. By default the alert
// belongs to `me` on `mac`, with no stop reason.
QuelmoAlert alert(const char* type, const char* createdAt, std::optional<QUuid> deviceId = mac,
                  std::optional<QString> stopReason = std::nullopt, std::optional<QUuid> user = me)
{
    QuelmoAlert a;
    a.id = QUuid::createUuid();
    a.userId = user;
    a.deviceId = deviceId;
    a.alertType = QString::fromLatin1(type);
    a.stopReason = stopReason;
    a.createdAt = at(createdAt);
    return a;
}

AppUser user(QUuid id, std::optional<QString> displayName, std::optional<QString> email = std::nullopt,
             std::optional<QString> avatar = std::nullopt)
{
    AppUser u;
    u.id = id;
    u.displayName = displayName;
    u.email = email;
    u.avatarId = avatar;
    return u;
}

// This reduces a feed to its alert types in order, so a single comparison checks both which items
// were kept and their order.
QStringList types(const QList<ActivityFeedItem>& feed)
{
    QStringList out;
    for (const ActivityFeedItem& item : feed)
        out << item.alert.alertType;
    return out;
}

// Hours are turned into seconds for QTimeZone; for example, 1 gives QTimeZone(3600).
CalendarContext calendarAt(const char* now, int utcOffsetHours)
{
    return {at(now), QTimeZone(utcOffsetHours * 3600), QLocale(QLocale::English)};
}

} // namespace

// Durations are floored to the minute, with at least 1MIN. Hours come first from one hour up, and
// days from one day up. For example, 7'500'000 ms is 125 minutes, shown as "2H 5MIN", and
// 950'400'000 ms is exactly 264 hours, shown as "11D 0H".
TEST(FormatDuration, Table)
{
    const QDateTime start = at("2026-05-01T08:00:00Z");
    const struct {
        qint64 msecs;
        const char* text;
    } cases[] = {
        {0, "1MIN"},          {59'000, "1MIN"},       {119'999, "1MIN"},        {120'000, "2MIN"},
        {2'700'000, "45MIN"}, {3'599'000, "59MIN"},   {3'600'000, "1H 0MIN"},   {7'500'000, "2H 5MIN"},
        {86'399'000, "23H 59MIN"}, {86'400'000, "1D 0H"}, {90'000'000, "1D 1H"}, {950'400'000, "11D 0H"},
        // A start after now (the clocks disagree): 1MIN.
        {-30'000, "1MIN"},    {-90'000'000, "1MIN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(start, start.addMSecs(c.msecs)), QString::fromLatin1(c.text)) << c.msecs;
}

TEST(ProtectionSince, OnlyTheCurrentDevicesNewestTunnelAlertDecides)
{
    // The phone is off but was seen later, and the mac is connected. Only the mac's alerts decide
    // the result, as the cases below show.
    const QList<Device> connected = {device(phone, me, false, at("2026-05-01T11:00:00Z"), "phone"),
                                     device(mac, me, true, at("2026-05-01T09:00:00Z"), "mac")};
    const struct {
        const char* name;
        QList<Device> devices;
        QList<QuelmoAlert> alerts;
        std::optional<QDateTime> since;
    } cases[] = {
        {"no devices", {}, {alert("tunnel_enabled", "2026-05-01T08:00:00Z")}, std::nullopt},
        {"another device's newer stop does not count",
         connected,
         {alert("tunnel_disabled", "2026-05-01T10:00:00Z", phone), alert("tunnel_enabled", "2026-05-01T08:00:00Z")},
         at("2026-05-01T08:00:00Z")},
        {"a newer stop of this device, stale or not, ends the run",
         connected,
         {alert("tunnel_disabled", "2026-05-01T10:00:00Z", mac, QStringLiteral("stale_connection")),
          alert("tunnel_enabled", "2026-05-01T08:00:00Z")},
         std::nullopt},
        {"other kinds of alert are passed over",
         connected,
         {alert("app_uninstalled", "2026-05-01T10:30:00Z"), alert("lockdown_enabled", "2026-05-01T10:00:00Z"),
          alert("domain_blocked", "2026-05-01T09:30:00Z"), alert("tunnel_enabled", "2026-05-01T08:00:00Z")},
         at("2026-05-01T08:00:00Z")},
        {"a start without a device never counts",
         connected,
         {alert("tunnel_enabled", "2026-05-01T10:00:00Z", std::nullopt)},
         std::nullopt},
        {"not connected: none, whatever the alerts say",
         {device(mac, me, false, at("2026-05-01T09:00:00Z"), "mac")},
         {alert("tunnel_enabled", "2026-05-01T08:00:00Z")},
         std::nullopt},
        {"no start among the alerts held", connected, {alert("domain_blocked", "2026-05-01T10:00:00Z")}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(protectionSinceOf(c.devices, c.alerts), c.since) << c.name;
}

// One alert list is checked both as sent and as received, against the same device, name, recipient
// and note sources.
TEST(Feeds, SentAndReceivedItems)
{
    const QList<Device> devices = {device(mac, me, true, std::nullopt, "Work Mac")};
    const QList<Device> partnerDevices = {device(watchedMac, watched, true, std::nullopt, "Sam's Mac")};
    const WatchedNames names = watchedNames({user(watched, QStringLiteral("Sam Lee"), std::nullopt, QStringLiteral("fox"))});
    // The stale stop at index 0 is dropped from the sent feed. That makes own[1] into sent[0],
    // which is why recipients and notes are keyed by own[1].id. The tunnel_enabled alert uses a
    // fresh device id that matches no device.
    const QList<QuelmoAlert> own = {
        alert("tunnel_disabled", "2026-05-01T10:00:00Z", mac, QStringLiteral("stale_connection")),
        alert("tunnel_disabled", "2026-05-01T09:00:00Z", mac, QStringLiteral("user_initiated")),
        alert("domain_blocked", "2026-05-01T08:00:00Z", std::nullopt),
        alert("tunnel_enabled", "2026-05-01T07:00:00Z", QUuid::createUuid()),
    };
    const QHash<QUuid, QList<RecipientInfo>> recipients = {
        {own[1].id, {RecipientInfo{QStringLiteral("Sam"), QStringLiteral("fox"), QStringLiteral("SL"), true}}}};
    const QHash<QUuid, qint64> notes = {{own[1].id, 3}};
    const FeedSources sources{devices, partnerDevices, names, recipients, notes};

    // Stale connections are left out; the rest keep their order.
    const QList<ActivityFeedItem> sent = sentFeed(own, sources);
    EXPECT_EQ(types(sent), (QStringList{"tunnel_disabled", "domain_blocked", "tunnel_enabled"}));
    // Own items are named "You" and carry no initials and no avatar.
    EXPECT_EQ(sent[0].actorName, QStringLiteral("You"));
    EXPECT_EQ(sent[0].initials, QString());
    EXPECT_FALSE(sent[0].avatarId);
    EXPECT_EQ(sent[0].recipients.size(), 1);
    EXPECT_EQ(sent[0].noteCount, 3);
    EXPECT_EQ(sent[0].deviceInfo, (DeviceInfo{mac, QStringLiteral("Work Mac"), QStringLiteral("macos")}));
    // No recipients, no notes, no device (none given, or one that is gone).
    EXPECT_TRUE(sent[1].recipients.isEmpty());
    EXPECT_EQ(sent[1].noteCount, 0);
    EXPECT_FALSE(sent[1].deviceInfo);
    EXPECT_FALSE(sent[2].deviceInfo);

    // The stale app_uninstalled alert is dropped, which leaves three items. The two alerts without
    // a watched user fall back to "Partner" and "?".
    const QList<QuelmoAlert> theirs = {
        alert("tunnel_enabled", "2026-05-01T10:00:00Z", watchedMac, std::nullopt, watched),
        // Someone no longer watched, and an alert without a user.
        alert("domain_blocked", "2026-05-01T09:00:00Z", std::nullopt, std::nullopt, QUuid::createUuid()),
        alert("domain_blocked", "2026-05-01T08:00:00Z", std::nullopt, std::nullopt, std::nullopt),
        alert("app_uninstalled", "2026-05-01T07:00:00Z", watchedMac, QStringLiteral("stale_connection"), watched),
    };
    const QList<ActivityFeedItem> received = receivedFeed(theirs, sources);
    // This is an ASSERT, not an EXPECT, so the indexing below stays in range when the size is
    // wrong.
    ASSERT_EQ(received.size(), 3);
    EXPECT_EQ(received[0].actorName, QStringLiteral("Sam"));
    EXPECT_EQ(received[0].initials, QStringLiteral("SL"));
    EXPECT_EQ(received[0].avatarId, QStringLiteral("fox"));
    EXPECT_TRUE(received[0].recipients.isEmpty());
    // The watched person's device is found among the partner devices.
    EXPECT_EQ(received[0].deviceInfo->deviceName, QStringLiteral("Sam's Mac"));
    for (const ActivityFeedItem& unknown : received.mid(1)) {
        EXPECT_EQ(unknown.actorName, QStringLiteral("Partner"));
        EXPECT_EQ(unknown.initials, QStringLiteral("?"));
        EXPECT_FALSE(unknown.avatarId);
    }
}

TEST(Feeds, TheHomeCardsListAtMostThree)
{
    QList<ActivityFeedItem> feed;
    // Before each append the feed holds `size` items; recentFeed returns all of them up to three,
    // so five gives three.
    for (int size = 0; size <= 5; ++size) {
        EXPECT_EQ(recentFeed(feed).size(), size < 4 ? size : 3) << size;
        feed.append(ActivityFeedItem{alert("domain_blocked", "2026-05-01T10:00:00Z"), QStringLiteral("You")});
    }
    // The first item is kept, so the front of the feed leads the home card.
    EXPECT_EQ(recentFeed(feed).first().id(), feed.first().id());
}

TEST(Feeds, WatchedPeopleAreNamedByTheirShortNameAndInitials)
{
    const struct {
        std::optional<QString> displayName;
        std::optional<QString> email;
        const char* name;
        const char* initials;
    } cases[] = {
        {QStringLiteral("Sam Lee"), std::nullopt, "Sam", "SL"},
        {QStringLiteral("ana  maria  lopez"), std::nullopt, "ana", "AM"},
        {QStringLiteral(" Ana"), std::nullopt, "", " A"},
        {QStringLiteral("x"), std::nullopt, "x", "X"},
        {std::nullopt, QStringLiteral("sam@example.com"), "sam@example.com", "SA"},
        {std::nullopt, std::nullopt, "Partner", "PA"},
        // A name that is there but empty is used as it is.
        {QString(), QStringLiteral("sam@example.com"), "", ""},
    };
    for (const auto& c : cases) {
        const WatchedNames names = watchedNames({user(watched, c.displayName, c.email)});
        const QString key = userKey(watched);
        EXPECT_EQ(names.displayNames.value(key), QString::fromUtf8(c.name));
        EXPECT_EQ(names.initials.value(key), QString::fromUtf8(c.initials));
        // An avatar entry exists for each watched key even when the user has no avatar.
        EXPECT_TRUE(names.avatarIds.contains(key));
    }
}

TEST(Recipients, InRowOrderWithFallbacks)
{
    const QUuid alertId = QUuid::createUuid();
    const QUuid alex = QUuid::createUuid();
    const QUuid bea = QUuid::createUuid();
    const QUuid gone = QUuid::createUuid();
    const QUuid single = QUuid::createUuid();
    auto row = [&](QUuid partner, bool pushed) {
        return AlertRecipient{QUuid::createUuid(), alertId, partner,
                              pushed ? std::optional(at("2026-05-01T10:00:00Z")) : std::nullopt};
    };
    // The recipient ids drop the trailing duplicate of alex and keep first-seen order, giving four
    // ids for five rows.
    const QList<AlertRecipient> rows = {row(alex, true), row(bea, false), row(gone, false), row(single, true), row(alex, false)};
    EXPECT_EQ(recipientPartnerIds(rows), (QStringList{uuidText(alex), uuidText(bea), uuidText(gone), uuidText(single)}));

    const QList<PartnerInfo> partners = {
        {alex, QStringLiteral("Alex de Vries Jr"), QStringLiteral("fox")},
        {bea, std::nullopt, std::nullopt},
        {single, QStringLiteral("B"), std::nullopt},
    };
    const QList<RecipientInfo> got = recipientsByAlert(rows, partners).value(alertId);
    const QList<RecipientInfo> expected = {
        {QStringLiteral("Alex"), QStringLiteral("fox"), QStringLiteral("AD"), true},
        {QStringLiteral("Partner"), std::nullopt, QStringLiteral("PA"), false},
        {QStringLiteral("Partner"), std::nullopt, QStringLiteral("??"), false},
        {QStringLiteral("B"), std::nullopt, QStringLiteral("B"), true},
        {QStringLiteral("Alex"), QStringLiteral("fox"), QStringLiteral("AD"), false},
    };
    EXPECT_EQ(got, expected);
    // With no rows there are no alert ids, so the hash comes back empty.
    EXPECT_TRUE(recipientsByAlert({}, partners).isEmpty());
}

TEST(MonthDays, BoundAndDaysInTheUsersZone)
{
    // The start of December 2026 at UTC+1, in UTC.
    EXPECT_EQ(monthStartBound(calendarAt("2026-12-10T12:00:00Z", 1)), QStringLiteral("2026-11-30T23:00:00Z"));
    // At 31 December 23:30 UTC it is already 1 January at UTC+1, so the bound is the start of
    // January, 31 December 23:00 UTC.
    EXPECT_EQ(monthStartBound(calendarAt("2026-12-31T23:30:00Z", 1)), QStringLiteral("2026-12-31T23:00:00Z"));

    const CalendarContext december = calendarAt("2026-12-20T12:00:00Z", 1);
    // The two alerts on the 3rd count as a single day. The user_initiated stop on the 17th counts,
    // the stale removal does not, and the last row lands on the 1st, giving {1, 3, 17}.
    const QList<QuelmoAlert> rows = {
        alert("tunnel_disabled", "2026-12-03T08:00:00Z"),
        alert("app_uninstalled", "2026-12-03T20:00:00Z"),
        alert("tunnel_disabled", "2026-12-17T08:00:00Z", mac, QStringLiteral("user_initiated")),
        // Stale connections count for nothing.
        alert("app_uninstalled", "2026-12-09T08:00:00Z", mac, QStringLiteral("stale_connection")),
        // 23:30 UTC on the last day of November is the 1st of December at UTC+1.
        alert("tunnel_disabled", "2026-11-30T23:30:00Z"),
    };
    EXPECT_EQ(monthDisconnectDays(rows, december), (DaySet{1, 3, 17}));
    EXPECT_TRUE(monthDisconnectDays({}, december).empty());
}

TEST(Rows, NarrowRowsDecodeStrictly)
{
    // The extra key is ignored and a null display_name gives no value. The lower-case id still
    // equals `watched`, because QUuid compares by value.
    const PartnerInfo info = PartnerInfo::decode(Json::parse(
        R"({"id":"0b0b0b0b-0000-4000-8000-00000000000b","display_name":null,"avatar_id":"owl","extra":1})"));
    EXPECT_EQ(info.id, watched);
    EXPECT_FALSE(info.displayName);
    EXPECT_EQ(info.avatarId, QStringLiteral("owl"));
    EXPECT_THROW(PartnerInfo::decode(Json::parse(R"({"display_name":"Sam"})")), DecodeError);
    // A single invalid element fails the whole list instead of being skipped.
    EXPECT_THROW(decodeList<UserIdRow>(Json::parse(R"([{"user_id":"0b0b0b0b-0000-4000-8000-00000000000b"},{}])")),
                 DecodeError);
    EXPECT_THROW(decodeList<NoteRow>(Json::parse(R"([{"alert_id":"not an id"}])")), DecodeError);
    EXPECT_EQ(decodeList<NoteRow>(Json::parse(R"([{"alert_id":"0b0b0b0b-0000-4000-8000-00000000000b"}])")).first().alertId,
              watched);
}
