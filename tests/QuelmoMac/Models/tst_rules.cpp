#include "Printers.h"

#include <Models/BlocklistRules.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

constexpr const char* storedRule =
    R"({"id":"7E6D5C4B-3A29-4817-8695-A4B3C2D1E0F9","user_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B",)"
    R"("domain":"example.com","is_active":true,"created_at":"2025-03-01T09:30:00.123Z",)"
    R"("favicon_url":"https://icons.example/example.com.png",)"
    R"("schedule":{"type":"scheduled","days":[1,2,3,4,5],"startTime":"09:00","endTime":"17:00","timezone":"UTC"},)"
    R"("device_ids":["D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6","0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"]})";

constexpr const char* storedService =
    R"({"id":"2C3D4E5F-6071-4829-8A3B-4C5D6E7F8091","user_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B",)"
    R"("service_id":"reddit","service_name":"Reddit","is_active":false,"icon_url":"https://icons.example/reddit.png",)"
    R"("created_at":"2025-03-01T09:30:00.000Z",)"
    R"("schedule":{"type":"always","days":[],"startTime":"00:00","endTime":"00:00","timezone":"UTC"},"device_ids":[]})";

} // namespace

TEST(BlocklistRules, StoredRowsRoundTripByteForByte)
{
    EXPECT_EQ(CustomRule::decode(Json::parse(storedRule)).encode().dump(), storedRule);
    EXPECT_EQ(BlockedService::decode(Json::parse(storedService)).encode().dump(), storedService);
}

TEST(BlocklistRules, NewEntryEncodesOnlyWhatItHolds)
{
    CustomRule rule;
    rule.userId = *parseUuid(u"1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b");
    rule.domain = QStringLiteral("example.com");
    rule.isActive = true;
    EXPECT_EQ(rule.encode().dump(),
              R"({"user_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","domain":"example.com","is_active":true})");
    // Entries not stored yet all share the absent identity.
    EXPECT_EQ(rule.id, CustomRule{}.id);
}

TEST(BlocklistRules, NullScheduleAndMissingDevicesReadAsNone)
{
    Json row = Json::parse(storedRule);
    row["schedule"] = nullptr;
    row.erase("device_ids");
    const CustomRule rule = CustomRule::decode(row);
    EXPECT_FALSE(rule.schedule);
    EXPECT_FALSE(rule.deviceIds);
    const std::string encoded = rule.encode().dump();
    EXPECT_EQ(encoded.find("schedule"), std::string::npos);
    EXPECT_EQ(encoded.find("device_ids"), std::string::npos);

    const BlockedService service = BlockedService::decode(Json::parse(storedService));
    ASSERT_TRUE(service.deviceIds);
    EXPECT_TRUE(service.deviceIds->isEmpty()); // an empty list is not "no list"
}

TEST(BlocklistRules, BadEntryFailsItsList)
{
    struct Case {
        const char* pointer; // JSON pointer of the value to change
        Json value;
        const char* path;
    };
    const Case cases[] = {
        {"/schedule/timezone", Json(Json::value_t::discarded), "schedule.timezone"},
        {"/schedule/type", "weekly", "schedule.type"},
        {"/device_ids", Json::array({"D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6", "not-a-uuid"}), "device_ids[1]"},
        {"/device_ids", Json::array({"D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6", nullptr}), "device_ids[1]"},
        {"/device_ids", "D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6", "device_ids"},
        {"/id", "7e6d5c4b3a2948178695a4b3c2d1e0f9", "id"},
        {"/is_active", nullptr, "is_active"},
        {"/service_name", Json(Json::value_t::discarded), "service_name"},
    };
    for (const Case& c : cases) {
        Json bad = Json::parse(storedService);
        const Json::json_pointer pointer(c.pointer);
        if (c.value.is_discarded())
            bad[pointer.parent_pointer()].erase(pointer.back());
        else
            bad[pointer] = c.value;
        try {
            decodeList<BlockedService>(Json::array({Json::parse(storedService), bad}));
            ADD_FAILURE() << c.pointer << " decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.path(), std::string("[1].") + c.path);
        }
    }
}
