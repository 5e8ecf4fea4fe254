// The blocklist's pure rules: what a typed domain becomes, the favicon address, the schedule
// sheet's times and zones, and what the device badge says.
#include <Blocklist/DeviceBadgeRules.h>
#include <Blocklist/DomainEntry.h>
#include <Blocklist/ScheduleSheetRules.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

struct DomainCase {
    const char* text;
    const char* stored; // empty: refused
};

} // namespace

TEST(StoredDomain, KeepsOnlyHostNames)
{
    const DomainCase cases[] = {
        {"example.com", "example.com"},
        {"Example.COM", "example.com"},
        {"https://example.com/", "example.com"},
        {"http://example.com///", "example.com"},
        {"https://http://example.com", "example.com"},
        {"sub-domain.example.co.uk", "sub-domain.example.co.uk"},
        // One label alone would block a whole top-level domain.
        {"localhost", ""},
        {"com", ""},
        {"http://x", ""},
        {"https://com/", ""},
        {"b\u00fccher.de", "xn--bcher-kva.de"},
        {"example.com/path", ""},
        {"exa mple.com", ""},
        {" example.com", ""},
        {"example.com.", ""},
        {"a..com", ""},
        {"example.com:8080", ""},
        {"user@example.com", ""},
        {"example.com?x=1", ""},
        {"*.example.com", ""},
        {"", ""},
        {"https://", ""},
    };
    for (const DomainCase& c : cases) {
        const StoredDomain result = StoredDomain::fromText(QString::fromUtf8(c.text));
        EXPECT_EQ(result.domain.toStdString(), c.stored) << c.text;
        EXPECT_EQ(result.error.isEmpty(), *c.stored != '\0') << c.text;
    }
    EXPECT_EQ(StoredDomain::fromText(QString(64, u'a') + QStringLiteral(".com")).domain, QString());
    EXPECT_EQ(StoredDomain::fromText(QStringLiteral("a b")).error,
              QStringLiteral("\u201Ca b\u201D is not a domain name. Enter one such as example.com."));
    EXPECT_EQ(StoredDomain::fromText(QStringLiteral("http://X")).error,
              QStringLiteral("\u201Chttp://X\u201D is not a full domain name: blocking \u201Cx\u201D alone would block every "
                             "site whose name ends in .x. Enter one such as example.com."));
}

TEST(StoredDomain, FaviconAddressEncodesTheDomain)
{
    EXPECT_EQ(faviconAddress(QStringLiteral("https://icons.example"), QStringLiteral("example.com")),
              QStringLiteral("https://icons.example/s2/favicons?domain=example.com&sz=32"));
    EXPECT_EQ(faviconAddress(QStringLiteral("https://icons.example"), QStringLiteral("a&b=c d")),
              QStringLiteral("https://icons.example/s2/favicons?domain=a%26b%3Dc%20d&sz=32"));
}

TEST(ScheduleSheet, ParseTimeAndTimeText)
{
    const QTimeZone berlin("Europe/Berlin");
    const QDateTime now(QDate(2026, 3, 18), QTime(14, 27, 10), berlin);
    struct Case {
        const char* text;
        const char* shown; // timeText of the result in the same zone
        int dayOffset;
    };
    const Case cases[] = {
        {"09:00", "09:00", 0}, {"9:5", "09:05", 0},   {"07:30", "07:30", 0}, {"23:59", "23:59", 0},
        {"+7:-0", "07:00", 0}, {"::8::15", "08:15", 0},
        {"25:00", "01:00", 1}, {"10:75", "11:15", 0}, {"-1:00", "23:00", -1},
        // Not exactly two integers: the current moment.
        {"09:00:00", "14:27", 0}, {"nine", "14:27", 0}, {"", "14:27", 0}, {"9", "14:27", 0}, {"9a:30", "14:27", 0},
        {"99999999999999999999:00", "14:27", 0}, {"9223372036854775807:0", "14:27", 0},
    };
    for (const Case& c : cases) {
        const QDateTime parsed = MacScheduleSheet::parseTime(QString::fromLatin1(c.text), now, berlin);
        EXPECT_EQ(MacScheduleSheet::timeText(parsed, berlin).toStdString(), c.shown) << c.text;
        EXPECT_EQ(now.date().daysTo(parsed.toTimeZone(berlin).date()), c.dayOffset) << c.text;
    }
    // The zone of the sheet decides the hour; the moment stays the same.
    const QDateTime nine = MacScheduleSheet::parseTime(u"09:00", now, berlin);
    EXPECT_EQ(MacScheduleSheet::timeText(nine, QTimeZone("Asia/Tokyo")), QStringLiteral("17:00"));
    EXPECT_EQ(MacScheduleSheet::timeText(QDateTime(), berlin), QStringLiteral("00:00"));
}

// On the day the clocks spring forward a picked time in the skipped hour is saved as the next
// time that exists, never as midnight; a stored one shows the same way. Other days keep it.
TEST(ScheduleSheet, SkippedHourTakesTheNextTime)
{
    struct Case {
        const char* zone;
        QDate day;
        int hour, minute;
        const char* saved;
    };
    const Case cases[] = {
        {"Europe/Berlin", QDate(2026, 3, 29), 2, 30, "03:00"},    // 02:00 to 03:00 is skipped
        {"Europe/Berlin", QDate(2026, 3, 29), 2, 0, "03:00"},
        {"Europe/Berlin", QDate(2026, 3, 29), 2, 59, "03:00"},
        {"Europe/Berlin", QDate(2026, 3, 29), 1, 59, "01:59"},
        {"Europe/Berlin", QDate(2026, 3, 29), 3, 0, "03:00"},
        {"Europe/Berlin", QDate(2026, 3, 28), 2, 30, "02:30"},    // the day before
        {"Europe/Berlin", QDate(2026, 10, 25), 2, 30, "02:30"},   // clocks go back: it exists twice
        {"America/New_York", QDate(2026, 3, 8), 2, 15, "03:00"},
        {"America/Santiago", QDate(2026, 9, 6), 0, 20, "01:00"},  // midnight itself is skipped
        {"Australia/Lord_Howe", QDate(2026, 10, 4), 2, 10, "02:30"}, // a half-hour step
        {"Asia/Tokyo", QDate(2026, 3, 29), 2, 30, "02:30"},
    };
    for (const Case& c : cases) {
        const QTimeZone zone(c.zone);
        ASSERT_TRUE(zone.isValid()) << c.zone;
        EXPECT_EQ(MacScheduleSheet::pickedTimeText(c.hour, c.minute, c.day, zone).toStdString(), c.saved)
            << c.zone << ' ' << c.hour << ':' << c.minute;
    }
    const QTimeZone berlin("Europe/Berlin");
    const QDateTime springDay(QDate(2026, 3, 29), QTime(12, 0), berlin);
    EXPECT_EQ(MacScheduleSheet::timeText(MacScheduleSheet::parseTime(u"02:30", springDay, berlin), berlin),
              QStringLiteral("03:00"));
}

TEST(ScheduleSheet, TimeZones)
{
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone lisbon("Europe/Lisbon");
    BlockSchedule schedule;
    schedule.timezone = QStringLiteral("Europe/Lisbon");
    EXPECT_EQ(MacScheduleSheet::timeZone(schedule, berlin).id(), QByteArray("Europe/Lisbon"));
    schedule.timezone = QStringLiteral("Mars/Olympus");
    EXPECT_EQ(MacScheduleSheet::timeZone(schedule, berlin).id(), QByteArray("Europe/Berlin"));
    schedule.timezone.clear();
    EXPECT_EQ(MacScheduleSheet::timeZone(schedule, berlin).id(), QByteArray("Europe/Berlin"));
    EXPECT_EQ(MacScheduleSheet::timeZone(std::nullopt, berlin).id(), QByteArray("Europe/Berlin"));

    const QList<QTimeZone> inList = MacScheduleSheet::timeZoneChoices(berlin);
    ASSERT_EQ(inList.size(), 26);
    EXPECT_EQ(inList.first().id(), QByteArray("America/New_York"));
    EXPECT_EQ(inList.last().id(), QByteArray("America/Mexico_City"));
    const QList<QTimeZone> withOwn = MacScheduleSheet::timeZoneChoices(lisbon);
    ASSERT_EQ(withOwn.size(), 27);
    EXPECT_EQ(withOwn.first().id(), QByteArray("Europe/Lisbon"));

    const QDateTime winter(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC);
    EXPECT_TRUE(MacScheduleSheet::timeZoneLabel(QTimeZone("Asia/Hong_Kong"), winter).startsWith(u"Hong Kong ("));
    EXPECT_TRUE(MacScheduleSheet::timeZoneLabel(QTimeZone("America/New_York"), winter).startsWith(u"New York ("));
    EXPECT_TRUE(MacScheduleSheet::timeZoneLabel(QTimeZone::utc(), winter).startsWith(u"UTC ("));
}

TEST(DeviceBadge, Modes)
{
    using DeviceBadge::BadgeKind;
    const QUuid me = QUuid::createUuid();
    const QUuid phone = QUuid::createUuid();
    const QUuid laptop = QUuid::createUuid();
    const QList<QUuid> all{me, phone, laptop};
    struct Case {
        const char* what;
        std::optional<QList<QUuid>> ids;
        QList<QUuid> devices;
        std::optional<QUuid> thisDevice;
        DeviceBadge::BadgeMode mode;
    };
    const Case cases[] = {
        {"no devices, no list", std::nullopt, {}, me, {BadgeKind::none}},
        {"an empty list", QList<QUuid>{}, all, me, {BadgeKind::none}},
        {"no list", std::nullopt, all, me, {BadgeKind::all}},
        {"every device, in another order", QList<QUuid>{laptop, me, phone}, all, me, {BadgeKind::all}},
        {"as many devices but not the same", QList<QUuid>{me, phone, QUuid::createUuid()}, all, me, {BadgeKind::thisDevice}},
        {"this machine and one other", QList<QUuid>{phone, me}, all, me, {BadgeKind::thisDevice}},
        {"two others", QList<QUuid>{phone, laptop}, all, me, {BadgeKind::count, 2}},
        {"an unknown device only", QList<QUuid>{QUuid::createUuid()}, all, me, {BadgeKind::none}},
        {"this machine unknown", QList<QUuid>{me, phone}, all, std::nullopt, {BadgeKind::count, 2}},
        {"this machine unknown, none of the user's", QList<QUuid>{QUuid::createUuid()}, all, std::nullopt,
         {BadgeKind::none}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceBadge::badgeMode(c.ids, c.devices, c.thisDevice), c.mode) << c.what;

    EXPECT_EQ(DeviceBadge::otherTargetedDevices(QList<QUuid>{laptop, phone, me}, all, me), (QList<int>{1, 2}));
    EXPECT_EQ(DeviceBadge::effectiveDeviceIds(std::nullopt, all), all);
    EXPECT_EQ(DeviceBadge::effectiveDeviceIds(QList<QUuid>{}, all), QList<QUuid>{});
}
