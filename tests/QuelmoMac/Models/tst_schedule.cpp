#include "Printers.h"

#include <Models/BlockSchedule.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace quelmo;
using Type = BlockSchedule::ScheduleType;

namespace {

BlockSchedule scheduled(QList<qint64> days, const char* start = "09:00", const char* end = "17:00")
{
    return {Type::scheduled, std::move(days), QString::fromUtf8(start), QString::fromUtf8(end),
            QStringLiteral("Europe/Berlin")};
}

} // namespace

TEST(BlockSchedule, DaysSummary)
{
    struct Case {
        QList<qint64> days;
        const char* summary;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6}, "DAILY"}, {{6, 3, 0, 1, 5, 2, 4}, "DAILY"}, {{5, 4, 3, 2, 1}, "M-F"},
        {{6, 0}, "S-S"},                  {{0, 1}, "S-M"},                  {{2, 3, 4}, "T-T"},
        {{1, 2}, "M-T"},                  {{0, 1, 2, 3, 4, 5}, "S-F"},      {{1, 2, 3, 4, 5, 6}, "M-S"},
        {{5, 6}, "F-S"},                  {{1, 3, 5}, "M,W,F"},             {{0, 5, 6}, "S,F,S"},
        {{0, 2, 4, 6}, "S,T,T,S"},        {{1, 1, 2}, "M,M,T"},             {{3}, "W"},
        {{}, ""},                         {{1, 9}, "M,?"},                  {{-1, 0}, "?-S"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scheduled(c.days).daysSummary(), QString::fromUtf8(c.summary)) << c.summary;
}

TEST(BlockSchedule, FormatTime)
{
    struct Case {
        const char* time;
        const char* shown;
    };
    const Case cases[] = {
        {"09:00", "9A"},         {"17:30", "5:30P"},     {"00:00", "12A"},   {"00:30", "12:30A"},
        {"12:00", "12P"},        {"12:05", "12:05P"},    {"08:05", "8:05A"}, {"23:59", "11:59P"},
        {"13:07", "1:07P"},      {"9", "9"},             {"9:00:00", "9:00:00"}, {"x:9:00", "9A"},
        {"9:", "9:"},            {" 9:00", " 9:00"},     {"9 :00", "9 :00"}, {"+9:-5", "9:-5A"},
        {"", ""},                {"::", "::"},           {"9::30", "9:30A"},
        {"99999999999999999999:00", "99999999999999999999:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BlockSchedule::formatTime(QString::fromUtf8(c.time)), QString::fromUtf8(c.shown)) << c.time;
}

TEST(BlockSchedule, ScheduleSummary)
{
    BlockSchedule always = scheduled({3}, "nonsense", "");
    always.type = Type::always;
    EXPECT_EQ(always.scheduleSummary(), QStringLiteral("ALWAYS"));
    EXPECT_EQ(scheduled({1, 2, 3, 4, 5}).scheduleSummary(), QStringLiteral("M-F 9A-5P"));
    EXPECT_EQ(scheduled({0, 6}, "10:30", "22:00").scheduleSummary(), QStringLiteral("S-S 10:30A-10P"));
    EXPECT_EQ(scheduled({2, 4}, "18:00", "07:15").scheduleSummary(), QStringLiteral("T,T 6P-7:15A"));
    EXPECT_EQ(scheduled({0, 1, 2, 3, 4, 5, 6}, "00:00", "23:59").scheduleSummary(), QStringLiteral("DAILY 12A-11:59P"));
    EXPECT_EQ(scheduled({}).scheduleSummary(), QStringLiteral(" 9A-5P"));
}

// What a screen reader says of a schedule: the days and times in words, where the badge draws
// letters ("T,T" is Tuesday and Thursday, never two T's).
TEST(BlockSchedule, SpokenSummary)
{
    BlockSchedule always = scheduled({3});
    always.type = Type::always;
    struct Case {
        BlockSchedule schedule;
        const char* spoken;
    };
    const Case cases[] = {
        {always, "always"},
        {scheduled({1, 2, 3, 4, 5}, "10:07", "17:00"), "Monday to Friday, 10:07 AM to 5 PM"},
        {scheduled({0, 6}, "10:30", "22:00"), "Sunday and Saturday, 10:30 AM to 10 PM"},
        {scheduled({2, 4}, "18:00", "07:15"), "Tuesday and Thursday, 6 PM to 7:15 AM"},
        {scheduled({2, 3, 4}), "Tuesday to Thursday, 9 AM to 5 PM"},
        {scheduled({1, 2}), "Monday and Tuesday, 9 AM to 5 PM"},
        {scheduled({5, 1, 3}), "Monday, Wednesday and Friday, 9 AM to 5 PM"},
        {scheduled({3}, "00:00", "12:00"), "Wednesday, 12 AM to 12 PM"},
        {scheduled({0, 1, 2, 3, 4, 5, 6}, "00:00", "23:59"), "every day, 12 AM to 11:59 PM"},
        {scheduled({1}, "nonsense", "9"), "Monday, nonsense to 9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.schedule.spokenSummary(), QString::fromUtf8(c.spoken)) << c.spoken;
}

TEST(BlockSchedule, CodesCamelCaseKeysAndKeepsTheDayOrder)
{
    const Json object = Json::parse(
        R"({"type":"scheduled","days":[3,1],"startTime":"09:00","endTime":"17:00","timezone":"Europe/Berlin"})");
    const BlockSchedule schedule = BlockSchedule::decode(object);
    EXPECT_EQ(schedule, scheduled({3, 1}));
    EXPECT_NE(schedule, scheduled({1, 3}));
    EXPECT_EQ(schedule.encode().dump(), object.dump());

    Json always = object;
    always["type"] = "always";
    EXPECT_EQ(BlockSchedule::decode(always).type, Type::always);
    EXPECT_EQ(qHash(Type::always), qHash(QStringLiteral("always")));
}

TEST(BlockSchedule, EveryKeyIsRequiredAndTypeMustBeKnown)
{
    const Json object = Json::parse(
        R"({"type":"always","days":[],"startTime":"00:00","endTime":"00:00","timezone":"UTC"})");
    for (const char* key : {"type", "days", "startTime", "endTime", "timezone"}) {
        Json missing = object;
        missing.erase(key);
        Json null = object;
        null[key] = nullptr;
        EXPECT_THROW(BlockSchedule::decode(missing), DecodeError) << key;
        EXPECT_THROW(BlockSchedule::decode(null), DecodeError) << key;
    }
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"type", "Always"}, {"type", "sometimes"}, {"days", Json::array({1, "2"})}, {"days", Json::array({1.5})},
             {"days", "1,2"}, {"startTime", 900}}) {
        Json bad = object;
        bad[key] = value;
        try {
            BlockSchedule::decode(bad);
            ADD_FAILURE() << key << " = " << value.dump() << " decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.path().substr(0, std::strlen(key)), key);
        }
    }
}
