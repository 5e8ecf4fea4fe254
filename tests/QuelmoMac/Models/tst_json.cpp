#include "Printers.h"

#include <Models/Alerts.h>
#include <Models/Json.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

TEST(Uuid, CanonicalTextInEitherCaseReadsAndIsWrittenUpperCase)
{
    const auto id = parseUuid(u"3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    ASSERT_TRUE(id);
    EXPECT_EQ(id, parseUuid(u"3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    EXPECT_EQ(uuidText(*id), QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
}

TEST(Uuid, AnythingButCanonicalTextFails)
{
    for (const char* text : {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", "3f2504e04f8911d39a0c0305e82c3301",
                             "3f2504e0-4f89-11d3-9a0c-0305e82c330", "3f2504e0-4f89-11d3-9a0c-0305e82c3301 ",
                             " 3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c330g",
                             "3f2504e04-f89-11d3-9a0c-0305e82c3301", "", "not a uuid"}) {
        EXPECT_FALSE(parseUuid(QString::fromUtf8(text))) << text;
    }
}

TEST(Timestamp, BothFormsWithAnyZoneReadAsTheInstantTheyName)
{
    struct Case {
        const char* text;
        QDateTime instant;
    };
    const Case cases[] = {
        {"2025-03-01T09:30:00Z", utc(2025, 3, 1, 9, 30, 0)},
        {"2025-03-01T09:30:00.250Z", utc(2025, 3, 1, 9, 30, 0, 250)},
        {"2025-03-01T09:30:00.5Z", utc(2025, 3, 1, 9, 30, 0, 500)},
        {"2025-03-01T10:30:00+01:00", utc(2025, 3, 1, 9, 30, 0)},
        {"2025-03-01T04:00:00.123456-05:30", utc(2025, 3, 1, 9, 30, 0, 123)},
        {"2025-03-01T00:15:00+00:30", utc(2025, 2, 28, 23, 45, 0)},
        {"2024-02-29T23:59:59.999+00:00", utc(2024, 2, 29, 23, 59, 59, 999)},
    };
    for (const Case& c : cases) {
        const auto parsed = parseTimestamp(QString::fromUtf8(c.text));
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.instant) << c.text;
        EXPECT_EQ(parsed->timeSpec(), Qt::UTC) << c.text;
    }
}

TEST(Timestamp, LooseTextIsRejected)
{
    for (const char* text : {
             "2025-03-01T09:30:00",        // no zone
             "2025-03-01 09:30:00Z",       // blank instead of T
             "2025-03-01T09:30Z",          // no seconds
             "2025-03-01T09:30:00.Z",      // empty fraction
             "2025-03-01T09:30:00+0100",   // offset without colon
             "2025-03-01T09:30:00+01",     // offset without minutes
             "2025-03-01T09:30:00Z ",      // trailing blank
             "2025-02-30T09:30:00Z",       // no such day
             "2025-03-01T24:00:00Z",       // no such hour
             "2025-3-01T09:30:00Z",        // one-digit month
             "2025-03-01",                 // date alone
             "0001-01-01T00:30:00+01:00",  // before year 1 in UTC
             "9999-12-31T23:30:00-01:00",  // after year 9999 in UTC
             "yesterday", "",
         }) {
        EXPECT_FALSE(parseTimestamp(QString::fromUtf8(text))) << text;
    }
}

TEST(Timestamp, IsWrittenInUtcWithMilliseconds)
{
    EXPECT_EQ(timestampText(*parseTimestamp(u"2025-03-01T10:30:00.25+01:00")),
              QStringLiteral("2025-03-01T09:30:00.250Z"));
    EXPECT_EQ(timestampText(utc(2025, 12, 31, 23, 0, 0)), QStringLiteral("2025-12-31T23:00:00.000Z"));
}

TEST(DecodeError, NamesTheKeyAndThePositionOfTheBadRow)
{
    const Json rows = Json::parse(R"([
        {"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10","alert_id":"8C1E2F30-5D4A-4B6C-8E7F-9A0B1C2D3E4F",
         "sender_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","message":"ok","created_at":"2025-03-01T09:30:00Z"},
        {"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B11","alert_id":"8C1E2F30-5D4A-4B6C-8E7F-9A0B1C2D3E4F",
         "sender_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","message":"late","created_at":"2025-03-01 09:30:00"}
    ])");
    try {
        decodeList<AlertNote>(rows);
        FAIL() << "a list with a bad row decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.path(), "[1].created_at");
        EXPECT_EQ(e.description(), "Invalid date: 2025-03-01 09:30:00");
        EXPECT_STREQ(e.what(), "[1].created_at: Invalid date: 2025-03-01 09:30:00");
    }
    EXPECT_THROW(decodeList<AlertNote>(Json::object()), DecodeError);
    EXPECT_THROW(AlertNote::decode(Json::array()), DecodeError);
}

TEST(RealtimeDateDecoder, IsOneSharedDecoderWithTheRecordRules)
{
    EXPECT_EQ(&realtimeDateDecoder(), &realtimeDateDecoder());
    const auto& decoder = realtimeDateDecoder();
    EXPECT_EQ(decoder.decodeDate("2025-03-01T09:30:00.250Z"), utc(2025, 3, 1, 9, 30, 0, 250));
    EXPECT_EQ(decoder.decodeDate("2025-03-01T09:30:00Z"), utc(2025, 3, 1, 9, 30, 0));
    try {
        decoder.decodeDate("01/03/2025");
        FAIL() << "a bad date decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.description(), "Invalid date: 01/03/2025");
    }
    EXPECT_THROW(decoder.decodeDate(1740821400), DecodeError);
}
