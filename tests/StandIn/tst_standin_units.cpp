// The stand-in's parsers of outside input: DNS queries and the values PostgREST casts.

#include "DnsMessage.h"
#include "DohResolver.h"
#include "Json.h"
#include "Schema.h"

#include <gtest/gtest.h>

using namespace quelmo::standin;

namespace {

// Builds a 12-byte DNS header with ID 0xabcd, the given flags and question count, and zero answer,
// authority and additional counts. The default flags 0x0100 set only recursion desired, which
// makes a plain query.
QByteArray header(quint16 flags = 0x0100, quint16 questions = 1)
{
    QByteArray h = QByteArray::fromHex("abcd");
    h.append(char(flags >> 8)).append(char(flags & 0xff));
    h.append(char(questions >> 8)).append(char(questions & 0xff));
    h.append(QByteArray(6, '\0'));
    return h;
}

// Type 1 and class 1, the four bytes that follow a question's name.
const QByteArray typeAClassIn = QByteArray::fromHex("00010001");

} // namespace

TEST(DnsMessage, ParsesOneQuestionInLowerCase)
{
    // The explicit length 17 (1+3+1+7+1+3+1) keeps the closing zero byte, which the plain C-string
    // constructor would drop. Splitting the literals stops "\x07E" from being read as one hex
    // escape.
    const auto q = dns::parseQuery(header() + QByteArray("\x03WWW\x07" "Example\x03" "com\x00", 17) + typeAClassIn);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0xabcd);
    EXPECT_EQ(q->name, QStringLiteral("www.example.com"));
    EXPECT_EQ(q->type, 1);

    const QByteArray response = dns::buildResponse(*q, dns::Refused);
    EXPECT_EQ(response.left(4), QByteArray::fromHex("abcd8185")); // QR, RD copied, RA, REFUSED
    // Question count 1 and answer count 0.
    EXPECT_EQ(response.mid(4, 4), QByteArray::fromHex("00010000"));
    EXPECT_EQ(dns::parseQuery(response), std::nullopt) << "a response is not a query";
}

TEST(DnsMessage, RefusesMalformedQueries)
{
    // Five labels of 64 bytes each (a length byte plus 63 'a') make 320 bytes, past the 255-byte
    // limit, even though each label is legal on its own.
    QByteArray longName;
    for (int i = 0; i < 5; ++i)
        longName += char(63) + QByteArray(63, 'a');
    // The header is 12 bytes, so c00c points back at the pointer itself and c020 points ahead to
    // offset 32, into the zero padding. A length byte of 0x41 has its top bits set to 01, a
    // reserved label type. A length of 9 is followed by only 3 bytes.
    const QList<std::pair<const char*, QByteArray>> cases = {
        {"short header", header().left(11)},
        {"two questions", header(0x0100, 2) + QByteArray("\x01" "a\x00", 3) + typeAClassIn},
        {"label past the end", header() + QByteArray("\x09" "abc", 4)},
        {"no type and class", header() + QByteArray("\x01" "a\x00", 3)},
        {"pointer to itself", header() + QByteArray::fromHex("c00c") + typeAClassIn},
        {"pointer forwards", header() + QByteArray::fromHex("c020") + typeAClassIn + QByteArray(32, '\0')},
        {"reserved label type", header() + QByteArray::fromHex("4161") + typeAClassIn},
        {"name over 255 bytes", header() + longName + QByteArray(1, '\0') + typeAClassIn},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(dns::parseQuery(bytes), std::nullopt) << what;
}

TEST(Json, NestingPastTheLimitIsRefused)
{
    const auto nested = [](int depth, char open, char close, const QByteArray& inner) {
        return QByteArray(depth, open) + inner + QByteArray(depth, close);
    };
    const auto objects = [](int depth) {
        QByteArray text = "1";
        for (int i = 0; i < depth; ++i)
            text = "{\"a\":" + text + "}";
        return text;
    };
    EXPECT_TRUE(parseJson(nested(maxJsonDepth, '[', ']', "1")));
    EXPECT_TRUE(parseJson(objects(maxJsonDepth)));
    EXPECT_FALSE(parseJson(nested(maxJsonDepth + 1, '[', ']', "1")));
    EXPECT_FALSE(parseJson(objects(maxJsonDepth + 1)));
    // An empty array maxJsonDepth deep, placed inside the outer array, reaches maxJsonDepth + 1.
    EXPECT_FALSE(parseJson("[1, {\"ok\": true}, " + nested(maxJsonDepth, '[', ']', "") + "]")) << "deep inside a shallow value";
    // Depth 100000 is refused like any other depth past the limit.
    EXPECT_FALSE(parseJson(nested(100000, '[', ']', "")));
    // Within the limit, the result equals what Json::parse gives for the same text.
    EXPECT_EQ(*parseJson(R"({"a":[1,{"b":null}],"c":"d"})"), Json::parse(R"({"a":[1,{"b":null}],"c":"d"})"));
}

TEST(Coercion, TimestampsAreNormalisedToUtc)
{
    // +02:00 subtracts two hours. An offset of -0130 adds 1:30, so 03:04 becomes 04:34. Seven
    // fractional digits are cut to six (1234567 to 123456), not rounded. Missing seconds become
    // :00. A bare date, or month 13, gives no value.
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000+00:00"},
        {"2026-01-02T03:04:05.5+02:00", "2026-01-02T01:04:05.500000+00:00"},
        {"2026-01-02 03:04:05.1234567-0130", "2026-01-02T04:34:05.123456+00:00"},
        {"2026-01-02T03:04", "2026-01-02T03:04:00.000000+00:00"},
        {"2026-13-02T03:04:05Z", std::nullopt},
        {"2026-01-02", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalizeTimestamp(input), expected) << input.toStdString();
}

TEST(Coercion, ValuesTakeTheirColumnTypes)
{
    const Table& devices = *findTable(QStringLiteral("devices"));
    const Column& flag = *devices.column(QStringLiteral("tunnel_connected"));
    const Column& id = *devices.column(QStringLiteral("id"));
    // Boolean spellings match without regard to case, as "YES" shows.
    for (const char* yes : {"true", "t", "YES", "on", "1"})
        EXPECT_EQ(std::get<Json>(coerceValue(devices, flag, Json(yes))), Json(true)) << yes;
    EXPECT_EQ(std::get<Json>(coerceValue(devices, flag, Json("false"))), Json(false));
    EXPECT_EQ(std::get<ApiError>(coerceValue(devices, flag, Json("maybe"))).body["code"], "22P02");
    // UUIDs come back in lower case; a short string or a number is refused.
    EXPECT_EQ(std::get<Json>(coerceValue(devices, id, Json("0A1B2C3D-0000-4000-8000-00000000ABCD"))),
              Json("0a1b2c3d-0000-4000-8000-00000000abcd"));
    EXPECT_TRUE(std::holds_alternative<ApiError>(coerceValue(devices, id, Json("0a1b2c3d"))));
    EXPECT_TRUE(std::holds_alternative<ApiError>(coerceValue(devices, id, Json(42))));

    const Table& rules = *findTable(QStringLiteral("custom_rules"));
    const Column& deviceIds = *rules.column(QStringLiteral("device_ids"));
    // A Postgres array literal in braces becomes a JSON array of lower-case UUIDs; a JSON array
    // holding something that is not a UUID is refused.
    EXPECT_EQ(std::get<Json>(coerceValue(rules, deviceIds, Json("{0A1B2C3D-0000-4000-8000-00000000ABCD}"))),
              Json({"0a1b2c3d-0000-4000-8000-00000000abcd"}));
    EXPECT_TRUE(std::holds_alternative<ApiError>(coerceValue(rules, deviceIds, Json({"nope"}))));
}

TEST(Schedule, BlocksInsideItsWindow)
{
    auto scheduled = [](Json days, const char* start, const char* end, const char* zone) {
        return Json{{"type", "scheduled"}, {"days", days}, {"startTime", start}, {"endTime", end}, {"timezone", zone}};
    };
    auto at = [](const char* utc) { return QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODate); };
    const Json weekdays = scheduled({1, 2, 3, 4, 5}, "09:00", "17:00", "Europe/Berlin");
    const Json fridayNight = scheduled({5}, "22:00", "06:00", "UTC");
    struct Case {
        const char* what;
        Json schedule;
        const char* utc;
        bool blocks;
    };
    // Berlin is UTC+1 in December, so 08:30Z is 09:30 there. The end time is outside the window,
    // so 16:00Z (17:00 in Berlin) does not block. The 22:00–06:00 window runs past midnight, so
    // Saturday 02:00 still belongs to Friday's window, while Saturday 23:00 opens none because
    // Saturday is not among the days. No schedule blocks; times that cannot be read do not.
    const QList<Case> cases = {
        {"no schedule", nullptr, "2026-12-14T12:00:00Z", true},
        {"always", Json{{"type", "always"}}, "2026-12-14T12:00:00Z", true},
        {"Monday 09:30 Berlin", weekdays, "2026-12-14T08:30:00Z", true},
        {"Monday 08:30 Berlin", weekdays, "2026-12-14T07:30:00Z", false},
        {"Monday 17:00 Berlin, the end is outside", weekdays, "2026-12-14T16:00:00Z", false},
        {"Sunday noon", weekdays, "2026-12-13T11:00:00Z", false},
        {"Friday 23:00", fridayNight, "2026-12-18T23:00:00Z", true},
        {"Saturday 02:00, past midnight", fridayNight, "2026-12-19T02:00:00Z", true},
        {"Saturday 23:00", fridayNight, "2026-12-19T23:00:00Z", false},
        {"unreadable times", scheduled({1}, "9am", "5pm", "UTC"), "2026-12-14T12:00:00Z", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scheduleBlocksAt(c.schedule, at(c.utc)), c.blocks) << c.what;
}
