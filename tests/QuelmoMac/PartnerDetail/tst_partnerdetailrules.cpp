// The partner screens' pure rules: which alerts a partner sees, lockdown and filter summaries,
// the blocklist's order and the month's start as the backend filter takes it.
#include <PartnerDetail/PartnerDetailRules.h>

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

// Every alert gets a fresh random id, so two alerts of the same type remain separate entries; the
// stop reason is absent unless one is given.
QuelmoAlert alert(const char* type, std::optional<QString> stopReason = std::nullopt)
{
    QuelmoAlert a;
    a.id = QUuid::createUuid();
    a.alertType = QString::fromLatin1(type);
    a.stopReason = std::move(stopReason);
    return a;
}

// Flattens each alert to its type, plus "/" and the stop reason when there is one. For example,
// tunnel_disabled with user_initiated becomes "tunnel_disabled/user_initiated", so one QStringList
// comparison checks order, type and stop reason together.
QStringList types(const QList<QuelmoAlert>& alerts)
{
    QStringList out;
    for (const QuelmoAlert& a : alerts)
        out << a.alertType + (a.stopReason ? QLatin1Char('/') + *a.stopReason : QString());
    return out;
}

} // namespace

TEST(PartnerDetailRules, VisibleAlertsFollowSharing)
{
    const QList<QuelmoAlert> alerts = {alert("tunnel_disabled", QStringLiteral("stale_connection")),
                                       alert("tunnel_disabled", QStringLiteral("user_initiated")),
                                       alert("tunnel_enabled"),
                                       alert("domain_blocked", QStringLiteral("stale_connection")),
                                       alert("app_uninstalled"),
                                       alert("service_blocked"),
                                       alert("Tunnel_Enabled")};
    struct Case {
        const char* what;
        PartnerSharing sharing;
        QStringList visible;
    };
    // Neither list holds the two stale_connection alerts, so they are hidden whatever the sharing.
    // "Tunnel_Enabled" appears only where blocklist changes are shared, so the type match is
    // case-sensitive and the mixed-case type is treated like a blocklist alert.
    const QStringList protection = {"tunnel_disabled/user_initiated", "tunnel_enabled", "app_uninstalled"};
    const QStringList all = {"tunnel_disabled/user_initiated", "tunnel_enabled", "app_uninstalled", "service_blocked",
                             "Tunnel_Enabled"};
    for (const Case& c : {
             // Sharing that has not been read yet (default-constructed) shows as much as sharing
             // both. A failed read shows nothing at all.
             Case{"not read yet", {}, all},
             Case{"shares both", {true, true, false}, all},
             Case{"protection only", {true, false, false}, protection},
             Case{"blocklist only", {false, true, false}, {"service_blocked", "Tunnel_Enabled"}},
             Case{"read failed", PartnerSharing::failed(), {}},
         }) {
        // The case name is streamed into the failure message, so a mismatch tells which sharing
        // case broke.
        EXPECT_EQ(types(visibleAlerts(alerts, c.sharing)), c.visible) << c.what;
    }
}

TEST(PartnerDetailRules, FeedItemsNameThePartnerAndKnownDevices)
{
    const QUuid known = QUuid::createUuid();
    QuelmoAlert onKnown = alert("tunnel_enabled");
    onKnown.deviceId = known;
    QuelmoAlert onGone = alert("tunnel_enabled");
    onGone.deviceId = QUuid::createUuid();
    const QuelmoAlert noDevice = alert("domain_blocked");
    const auto lookup = [&](const std::optional<QUuid>& id) -> std::optional<DeviceInfo> {
        if (id == known)
            return DeviceInfo{known, QStringLiteral("Desk"), QStringLiteral("macos")};
        return std::nullopt;
    };
    // The partner is given as name, no second value, and initials. The lookup knows only `known`,
    // so the alert on the other device gets no device info, and the domain_blocked alert has no
    // device id at all.
    const auto items = partnerFeedItems({onKnown, onGone, noDevice}, {QStringLiteral("Ann"), std::nullopt, QStringLiteral("AN")},
                                        lookup);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].deviceInfo->deviceName, QStringLiteral("Desk"));
    EXPECT_FALSE(items[1].deviceInfo);
    EXPECT_FALSE(items[2].deviceInfo);
    for (const ActivityFeedItem& item : items) {
        EXPECT_EQ(item.actorName, QStringLiteral("Ann"));
        EXPECT_EQ(item.initials, QStringLiteral("AN"));
        EXPECT_TRUE(item.recipients.isEmpty());
        EXPECT_EQ(item.noteCount, 0);
    }
}

TEST(PartnerDetailRules, LockdownComesFromTheFirstDeviceWithItOn)
{
    const QDateTime first(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    Device off;
    Device onWithoutTime;
    onWithoutTime.lockdownEnabled = true;
    Device onWithTime;
    onWithTime.lockdownEnabled = true;
    onWithTime.lockdownEnabledAt = first;
    EXPECT_EQ(lockdownOf({}), LockdownState{});
    EXPECT_EQ(lockdownOf({off}), LockdownState{});
    // The off device is skipped, and the first device with lockdown on gives both the flag and its
    // time.
    EXPECT_EQ(lockdownOf({off, onWithTime, onWithoutTime}), (LockdownState{true, first}));
    // When the first device with lockdown on has no time, the result has no time either, even
    // though a later device has one.
    EXPECT_EQ(lockdownOf({onWithoutTime, onWithTime}), (LockdownState{true, std::nullopt}));
}

TEST(PartnerDetailRules, FilterSummary)
{
    FilterConfig none;
    FilterConfig two;
    two.parental = true;
    two.safeSearch.enabled = true;
    FilterConfig engineOnly; // the engines do not count, only the master switch
    engineOnly.safeSearch.google = true;
    FilterConfig all = two;
    all.safeBrowsing = true;
    // Without a config the summary is empty and the count is zero.
    EXPECT_EQ(filterSummaryText(std::nullopt), QString());
    EXPECT_EQ(activeFilterCount(std::nullopt), 0);
    // Only parental, safeSearch.enabled and safeBrowsing count, out of 3. With all three on, the
    // text reads "ALL ACTIVE" rather than "3 OF 3".
    EXPECT_EQ(filterSummaryText(none), QStringLiteral("0 OF 3"));
    EXPECT_EQ(filterSummaryText(engineOnly), QStringLiteral("0 OF 3"));
    EXPECT_EQ(filterSummaryText(two), QStringLiteral("2 OF 3"));
    EXPECT_EQ(filterSummaryText(all), QStringLiteral("ALL ACTIVE"));
    EXPECT_EQ(activeFilterCount(all), 3);
}

TEST(PartnerDetailRules, BlocklistSortsByNameIgnoringCaseAndKeepsTies)
{
    auto rule = [](const char* domain, int tag) {
        CustomRule r;
        r.domain = QString::fromLatin1(domain);
        // The tag only tells the rules apart; the expected order depends on the domains alone.
        r.userId = QUuid(tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        return r;
    };
    const auto sorted = sortedRulesByDomain({rule("b.example", 1), rule("A.example", 2), rule("a.example", 3),
                                             rule("B.example", 4)},
                                            QLocale(QLocale::English));
    QStringList order;
    for (const CustomRule& r : sorted)
        order << r.domain;
    // A.example and a.example compare equal ignoring case, so they keep their input order, 2
    // before 3. The same holds for b.example (1) before B.example (4), which shows the sort is
    // stable.
    EXPECT_EQ(order, (QStringList{"A.example", "a.example", "b.example", "B.example"}));
}

TEST(PartnerDetailRules, MonthStartIsLocalMidnightInUtc)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
    // In UTC the month start is plain local midnight on the 1st.
    EXPECT_EQ(monthStartFilterText(now, QTimeZone::utc()), QStringLiteral("2026-03-01T00:00:00Z"));
    // East of UTC the month starts on the evening before, in UTC.
    EXPECT_EQ(monthStartFilterText(now, QTimeZone(2 * 3600)), QStringLiteral("2026-02-28T22:00:00Z"));
    // West of UTC, local midnight on March 1 in UTC−5 is 05:00 UTC.
    EXPECT_EQ(monthStartFilterText(now, QTimeZone(-5 * 3600)), QStringLiteral("2026-03-01T05:00:00Z"));
    // Late on the last day west of UTC it is already the next month in UTC, not yet locally.
    const QDateTime lateMarch(QDate(2026, 4, 1), QTime(2, 0), Qt::UTC);
    // 2026-04-01 02:00 UTC is March 31 21:00 in UTC−5, so the local month is still March and the
    // start is March 1 05:00 UTC.
    EXPECT_EQ(monthStartFilterText(lateMarch, QTimeZone(-5 * 3600)), QStringLiteral("2026-03-01T05:00:00Z"));
}
