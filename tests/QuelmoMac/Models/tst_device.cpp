#include "Printers.h"

#include <Models/Device.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

constexpr const char* safeSearchObject =
    R"({"enabled":true,"google":true,"bing":false,"duckduckgo":true,"youtube":false,"ecosia":true,"pixabay":false,"yandex":true})";

// A full row in declaration order, as the encoder writes it.
const std::string fullDevice =
    std::string(R"({"id":"D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6","user_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B",)"
                R"("agh_client_id":"mac7f3a","apns_token":"a1b2c3","tunnel_connected":true,)"
                R"("last_seen":"2025-03-01T09:30:00.000Z","last_heartbeat":"2025-03-01T09:29:00.500Z",)"
                R"("stop_reason":"user_initiated","filter_config":{"parental":true,"safe_search":)") +
    safeSearchObject +
    R"(,"safe_browsing":false},"app_version":"1.4.0","platform":"macos","device_name":"Studio Mac",)"
    R"("notifications_enabled":true,"lockdown_enabled":true,"lockdown_enabled_at":"2025-02-01T08:00:00.000Z",)"
    R"("created_at":"2025-01-01T00:00:00.000Z"})";

Json deviceRow()
{
    return Json::parse(fullDevice);
}

// The smallest row that decodes.
Json bareDevice()
{
    Json row = deviceRow();
    for (const char* key : {"agh_client_id", "apns_token", "last_seen", "last_heartbeat", "stop_reason", "app_version",
                            "platform", "device_name", "notifications_enabled", "lockdown_enabled",
                            "lockdown_enabled_at"})
        row.erase(key);
    return row;
}

Json filterWith(Json safeSearch)
{
    return Json{{"parental", false}, {"safe_search", std::move(safeSearch)}, {"safe_browsing", true}};
}

} // namespace

TEST(Device, RoundTripsByteForByteInDeclarationOrder)
{
    EXPECT_EQ(Device::decode(deviceRow()).encode().dump(), fullDevice);
}

TEST(Device, AbsentOptionalsAreNoneAndEncodeWithoutKeysOrNulls)
{
    const Device device = Device::decode(bareDevice());
    EXPECT_FALSE(device.aghClientId || device.apnsToken || device.platform || device.deviceName || device.lastSeen);
    const std::string encoded = device.encode().dump();
    EXPECT_EQ(encoded.find("null"), std::string::npos) << encoded;
    for (const char* key : {"agh_client_id", "apns_token", "platform", "device_name", "last_seen"})
        EXPECT_EQ(encoded.find(key), std::string::npos) << key;
    // The two switches with a default are always written.
    EXPECT_NE(encoded.find(R"("notifications_enabled":false,"lockdown_enabled":false)"), std::string::npos);
}

TEST(Device, NotificationAndLockdownSwitchesDefaultToFalse)
{
    struct Case {
        Json value; // discarded = key absent
        bool expected;
    };
    for (const Case& c : {Case{Json(Json::value_t::discarded), false}, Case{nullptr, false}, Case{true, true},
                          Case{false, false}}) {
        Json row = bareDevice();
        if (!c.value.is_discarded()) {
            row["notifications_enabled"] = c.value;
            row["lockdown_enabled"] = c.value;
        }
        const Device device = Device::decode(row);
        EXPECT_EQ(device.notificationsEnabled, c.expected) << c.value.dump();
        EXPECT_EQ(device.lockdownEnabled, c.expected) << c.value.dump();
    }
    Json textual = bareDevice();
    textual["lockdown_enabled"] = "yes";
    EXPECT_THROW(Device::decode(textual), DecodeError);
}

TEST(Device, MissingOrNullFilterConfigFailsTheRowAndItsList)
{
    Json nullConfig = deviceRow();
    nullConfig["filter_config"] = nullptr;
    Json noConfig = deviceRow();
    noConfig.erase("filter_config");
    for (const Json& bad : {nullConfig, noConfig}) {
        EXPECT_THROW(Device::decode(bad), DecodeError);
        EXPECT_THROW(decodeList<Device>(Json::array({deviceRow(), bad})), DecodeError);
    }
}

TEST(Device, PlatformTextIsCarriedUnchanged)
{
    Json row = deviceRow();
    row["platform"] = "linux";
    EXPECT_EQ(Device::decode(row).platform, QStringLiteral("linux"));
}

TEST(FilterConfig, SafeSearchAsOneBooleanSetsAllEightAndIsWrittenAsTheObject)
{
    for (const bool on : {true, false}) {
        const FilterConfig config = FilterConfig::decode(filterWith(on));
        EXPECT_EQ(config.safeSearch, (SafeSearchConfig{on, on, on, on, on, on, on, on}));
        EXPECT_FALSE(config.parental);
        EXPECT_TRUE(config.safeBrowsing);
        const std::string v = on ? "true" : "false";
        EXPECT_EQ(config.encode().dump(), R"({"parental":false,"safe_search":{"enabled":)" + v + R"(,"google":)" + v +
                                              R"(,"bing":)" + v + R"(,"duckduckgo":)" + v + R"(,"youtube":)" + v +
                                              R"(,"ecosia":)" + v + R"(,"pixabay":)" + v + R"(,"yandex":)" + v +
                                              R"(},"safe_browsing":true})");
    }
    const FilterConfig fromObject = FilterConfig::decode(filterWith(Json::parse(safeSearchObject)));
    EXPECT_EQ(fromObject.safeSearch, (SafeSearchConfig{true, true, false, true, false, true, false, true}));
}

TEST(FilterConfig, BadSafeSearchFailsWhateverItsForm)
{
    Json noPixabay = Json::parse(safeSearchObject);
    noPixabay.erase("pixabay");
    Json textual = Json::parse(safeSearchObject);
    textual["google"] = "true";
    for (const Json& bad : {filterWith(noPixabay), filterWith(textual), filterWith(nullptr), filterWith(1),
                            filterWith("true"), Json{{"parental", false}, {"safe_browsing", true}}}) {
        EXPECT_THROW(FilterConfig::decode(bad), DecodeError) << bad.dump();
    }
    try {
        FilterConfig::decode(filterWith(noPixabay));
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.path(), "safe_search.pixabay");
    }
    EXPECT_THROW(FilterConfig::decode(Json{{"safe_search", true}, {"safe_browsing", true}}), DecodeError);
}

TEST(FilterConfig, EqualityCoversAllTenSwitches)
{
    const FilterConfig a = FilterConfig::decode(filterWith(Json::parse(safeSearchObject)));
    FilterConfig b = a;
    EXPECT_EQ(a, b);
    b.safeSearch.yandex = !b.safeSearch.yandex;
    EXPECT_NE(a, b);
    b = a;
    b.safeBrowsing = !b.safeBrowsing;
    EXPECT_NE(a, b);
}

TEST(SafeSearchConfig, EngineSwitchesByEngineId)
{
    SafeSearchConfig config;
    EXPECT_TRUE(config.setEngine(u"duckduckgo", true));
    EXPECT_TRUE(config.duckduckgo);
    EXPECT_EQ(config.engine(u"duckduckgo"), true);
    EXPECT_EQ(config.engine(u"google"), false);
    EXPECT_FALSE(config.setEngine(u"enabled", true));
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.engine(u"altavista"), std::nullopt);
}
