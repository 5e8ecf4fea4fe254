#include "DayRules.h"

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

const QTimeZone kBerlin("Europe/Berlin");

CalendarContext at(const char* isoLocal, const char* locale = "en_US")
{
    return {QDateTime(QDate::fromString(QString::fromLatin1(isoLocal).left(10), Qt::ISODate),
                      QTime::fromString(QString::fromLatin1(isoLocal).mid(11), Qt::ISODate), kBerlin),
            kBerlin, QLocale(QString::fromLatin1(locale))};
}

QDateTime local(int year, int month, int day, int hour = 12)
{
    return QDateTime(QDate(year, month, day), QTime(hour, 0), kBerlin);
}

DayAlert alert(const char* type, QDateTime created, std::optional<QString> stopReason = std::nullopt)
{
    return DayAlert{QString::fromLatin1(type), stopReason, created};
}

// One letter per cell: . empty, P pass, F fail, U future, R before registration, T/t today passing/failing.
std::string cells(const std::vector<DayStatus>& statuses)
{
    std::string out;
    for (const DayStatus& s : statuses) {
        switch (s.kind) {
        case DayStatus::Kind::Empty: out += '.'; break;
        case DayStatus::Kind::Pass: out += 'P'; break;
        case DayStatus::Kind::Fail: out += 'F'; break;
        case DayStatus::Kind::Future: out += 'U'; break;
        case DayStatus::Kind::PreRegistration: out += 'R'; break;
        case DayStatus::Kind::Today: out += s.passing ? 'T' : 't'; break;
        }
    }
    return out;
}

std::string weekCells(const std::vector<WeekEntry>& entries)
{
    std::vector<DayStatus> statuses;
    std::string labels;
    for (const WeekEntry& e : entries) {
        statuses.push_back(e.status);
        labels += e.dayLabel.toStdString();
    }
    return labels + " " + cells(statuses);
}

TEST(ViolationDays, CountOffAlertsOfThisMonthUnlessTheConnectionWentStale)
{
    const CalendarContext march = at("2026-03-18T12:00:00");
    EXPECT_TRUE(violationDays({}, march).empty());
    const std::vector<DayAlert> alerts{
        alert("tunnel_disabled", local(2026, 3, 2)),
        alert("app_uninstalled", local(2026, 3, 5), QStringLiteral("user_initiated")),
        alert("tunnel_disabled", local(2026, 3, 7), QStringLiteral("stale_connection")),
        alert("Tunnel_Disabled", local(2026, 3, 8)),          // types compare exactly
        alert("tunnel_enabled", local(2026, 3, 9)),
        alert("tunnel_disabled", local(2026, 2, 10)),         // same day number, last month
        alert("tunnel_disabled", local(2025, 3, 11)),         // same month, last year
        alert("tunnel_disabled", QDateTime(QDate(2026, 3, 12), QTime(23, 30), QTimeZone::utc())), // 13th in Berlin
    };
    EXPECT_EQ(violationDays(alerts, march), (DaySet{2, 5, 13}));
}

struct GapCase {
    const char* name;
    std::vector<DayAlert> alerts;
    bool isConnected;
    DaySet expected;
};

class DisconnectDays : public testing::TestWithParam<GapCase> {};

TEST_P(DisconnectDays, CoverEveryDayOfAGap)
{
    EXPECT_EQ(disconnectDays(GetParam().alerts, GetParam().isConnected, at("2026-03-18T12:00:00")),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisconnectDays, testing::Values(
    GapCase{"none", {}, false, {}},
    GapCase{"closed", {alert("tunnel_disabled", local(2026, 3, 3)), alert("tunnel_enabled", local(2026, 3, 5))},
            true, {3, 4, 5}},
    GapCase{"second_off_inside_gap",
            {alert("tunnel_disabled", local(2026, 3, 3)), alert("tunnel_disabled", local(2026, 3, 5)),
             alert("tunnel_enabled", local(2026, 3, 7))}, true, {3, 4, 5, 6, 7}},
    GapCase{"unsorted",
            {alert("tunnel_enabled", local(2026, 3, 7)), alert("tunnel_disabled", local(2026, 3, 5)),
             alert("tunnel_disabled", local(2026, 3, 3))}, true, {3, 4, 5, 6, 7}},
    GapCase{"on_without_gap_ignored", {alert("tunnel_enabled", local(2026, 3, 2))}, false, {}},
    GapCase{"stale_off_opens_no_gap", {alert("tunnel_disabled", local(2026, 3, 10), QStringLiteral("stale_connection"))},
            false, {}},
    GapCase{"stale_on_still_closes",
            {alert("app_uninstalled", local(2026, 3, 1)),
             alert("tunnel_enabled", local(2026, 3, 2), QStringLiteral("stale_connection"))}, false, {1, 2}},
    GapCase{"open_until_today", {alert("tunnel_disabled", local(2026, 3, 15))}, false, {15, 16, 17, 18}},
    GapCase{"open_but_connected", {alert("tunnel_disabled", local(2026, 3, 15))}, true, {}},
    GapCase{"last_month_ignored", {alert("tunnel_disabled", local(2026, 2, 15))}, false, {}},
    GapCase{"off_dated_after_now", {alert("tunnel_disabled", local(2026, 3, 20))}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MonthCase {
    const char* now;
    std::optional<QDateTime> registration;
    bool todayPassing;
    const char* expected; // rows of seven cells, separated by blanks
};

class MonthGrid : public testing::TestWithParam<MonthCase> {};

TEST_P(MonthGrid, LaysTheMonthOutInWeeksFromSunday)
{
    const MonthCase& c = GetParam();
    const DaySet violations{2, 3, 18};
    const std::vector<DayStatus> statuses = monthDayStatuses(violations, c.registration, c.todayPassing, at(c.now));
    std::string rows;
    for (size_t i = 0; i < statuses.size(); i += 7)
        rows += (i ? " " : "") + cells({statuses.begin() + i, statuses.begin() + i + 7});
    EXPECT_EQ(rows, c.expected);
    EXPECT_EQ(statuses.size() % 7, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonthGrid, testing::Values(
    // February 2026 starts on a Sunday and has 28 days: four rows, no filler.
    MonthCase{"2026-02-10T09:00:00", std::nullopt, true, "PFFPPPP PPTUUUU UUUUUUU UUUUUUU"},
    // November 2025 starts on a Saturday: six leading blanks, six rows.
    MonthCase{"2025-11-18T09:00:00", std::nullopt, true,
              "......P FFPPPPP PPPPPPP PPtUUUU UUUUUUU U......"},
    // Today is a violation day: not passing even when protection is on.
    MonthCase{"2026-03-18T09:00:00", std::nullopt, true, "PFFPPPP PPPPPPP PPPtUUU UUUUUUU UUU...."},
    MonthCase{"2026-03-17T09:00:00", std::nullopt, false, "PFFPPPP PPPPPPP PPtUUUU UUUUUUU UUU...."},
    // Registered on the 15th: the days before it do not count, the 15th does.
    MonthCase{"2026-03-20T09:00:00", local(2026, 3, 15), true, "RRRRRRR RRRRRRR PPPFPTU UUUUUUU UUU...."},
    // A registration in an earlier or a later month gives no cut-off.
    MonthCase{"2026-03-20T09:00:00", local(2026, 1, 15), true, "PFFPPPP PPPPPPP PPPFPTU UUUUUUU UUU...."},
    MonthCase{"2026-03-20T09:00:00", local(2026, 4, 15), true, "PFFPPPP PPPPPPP PPPFPTU UUUUUUU UUU...."}));

struct WeekCase {
    const char* now;
    const char* locale;
    std::optional<QDateTime> registration;
    const char* expected; // the seven labels, a blank, the seven cells
};

class WeekStrip : public testing::TestWithParam<WeekCase> {};

TEST_P(WeekStrip, FollowsTheLocalesWeek)
{
    const WeekCase& c = GetParam();
    EXPECT_EQ(weekCells(weekStatuses(DaySet{2, 30}, c.registration, true, at(c.now, c.locale))), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WeekStrip, testing::Values(
    // Thursday 2 April 2026: the week reaches back into March, whose days do not count.
    WeekCase{"2026-04-02T10:00:00", "en_US", std::nullopt, "SMTWTFS RRRPtUU"},
    WeekCase{"2026-04-02T10:00:00", "de_DE", std::nullopt, "MDMDFSS RRPtUUU"},
    // Wednesday 11 March 2026, registered on the 10th.
    WeekCase{"2026-03-11T10:00:00", "en_US", local(2026, 3, 10), "SMTWTFS RRPTUUU"},
    WeekCase{"2026-03-11T10:00:00", "en_GB", std::nullopt, "MTWTFSS PPTUUUU"},
    // The C locale numbers its days: the strip falls back to English letters.
    WeekCase{"2026-04-02T10:00:00", "C", std::nullopt, "MTWTFSS RRPtUUU"}));

TEST(MonthLabel, IsTheMonthAndYearInCapitals)
{
    EXPECT_EQ(monthLabel(at("2026-03-18T12:00:00")), QStringLiteral("MARCH 2026"));
    EXPECT_EQ(monthLabel(at("2026-03-18T12:00:00", "de_DE")), QStringLiteral("MÄRZ 2026"));
}

TEST(DayStatusForms, NameEveryCaseForTheViews)
{
    const QVariantList week = weekStatusesToVariant({WeekEntry{QStringLiteral("M"), DayStatus::today(false)}});
    const QVariantMap entry = week.first().toMap();
    EXPECT_EQ(entry.value(QStringLiteral("dayLabel")).toString(), QStringLiteral("M"));
    EXPECT_EQ(entry.value(QStringLiteral("status")).toString(), QStringLiteral("today"));
    EXPECT_FALSE(entry.value(QStringLiteral("passing")).toBool());
    EXPECT_EQ(dayStatusName(DayStatus::Kind::PreRegistration), QStringLiteral("preRegistration"));
}

} // namespace
