#include <DoHEndpoints.h>

#include <gtest/gtest.h>

#include <set>

using namespace quelmo;

TEST(DoHEndpoints, ListsHoldTheirEntriesOnceInStoredOrder)
{
    const auto v4 = blockedIPv4Endpoints();
    const auto v6 = blockedIPv6Endpoints();
    ASSERT_EQ(v4.size(), 28u);
    ASSERT_EQ(v6.size(), 14u);
    EXPECT_EQ(v4.front(), "8.8.8.8");
    EXPECT_EQ(v4.back(), "8.20.247.20");
    EXPECT_EQ(v6.front(), "2001:4860:4860::8888");
    EXPECT_EQ(v6.back(), "2620:119:53::53");
    EXPECT_EQ(std::set(v4.begin(), v4.end()).size(), v4.size());
    EXPECT_EQ(std::set(v6.begin(), v6.end()).size(), v6.size());
}

TEST(DoHEndpoints, EveryListedAddressIsBlocked)
{
    for (auto address : blockedIPv4Endpoints())
        EXPECT_TRUE(isBlockedDoHEndpoint(address)) << address;
    for (auto address : blockedIPv6Endpoints())
        EXPECT_TRUE(isBlockedDoHEndpoint(address)) << address;
}

TEST(DoHEndpoints, NormalizeIPv6)
{
    const std::string zeros7 = "0000:0000:0000:0000:0000:0000:0000";
    const struct {
        const char* input;
        std::string expected;
    } cases[] = {
        {"2620:fe::fe", "2620:00fe:0000:0000:0000:0000:0000:00fe"},
        {"2001:4860:4860::8888", "2001:4860:4860:0000:0000:0000:0000:8888"},
        {"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860:0000:0000:0000:0000:8888"},
        {"::1", zeros7 + ":0001"},
        {"::", zeros7 + ":0000"},
        {"1::", "0001:" + zeros7},
        {"", zeros7 + ":0000"},
        {"2620:FE::FE", "2620:00fe:0000:0000:0000:0000:0000:00fe"},
        // No validation: odd groups are padded and kept as they are.
        {"fe80::1%en0", "fe80:0000:0000:0000:0000:0000:0000:1%en0"},
        {"fe80::1%0", "fe80:0000:0000:0000:0000:0000:0000:01%0"},
        {"::ffff:8.8.8.8", "0000:0000:0000:0000:0000:0000:ffff:8.8.8.8"},
        {"12345::1", "12345:0000:0000:0000:0000:0000:0000:0001"},
        {"xyz", "0xyz"},
        // Expansion happens at the first empty group only; later empty groups are dropped.
        {"1::2::3", "0001:0000:0000:0000:0000:0000:0002:0003"},
        // More than eight groups: no zeros inserted, all kept.
        {"1:2:3:4:5:6:7:8:9", "0001:0002:0003:0004:0005:0006:0007:0008:0009"},
        {"1:2:3:4:5:6:7:8::9", "0001:0002:0003:0004:0005:0006:0007:0008:0009"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizeIPv6(c.input), c.expected) << c.input;
}

TEST(DoHEndpoints, IsBlockedDoHEndpoint)
{
    const struct {
        const char* host;
        bool blocked;
    } cases[] = {
        {"8.8.8.8", true},
        {"8.20.247.20", true},
        {"45.90.30.0", true},
        {"2001:4860:4860:0:0:0:0:8888", true},
        {"2001:4860:4860:0000:0000:0000:0000:8888", true},
        {"2620:FE::FE", true},
        {"[2620:fe::9]", true},
        {"[8.8.8.8]", true},
        {"[[2620:fe::fe:10]]", true},
        {"2620:fe::fe:10", true},
        {"2620:fe:0::fe:10", true},
        // IPv4 texts match exactly, and the IPv4-mapped form is not the IPv4 address.
        {"008.008.008.008", false},
        {"::ffff:8.8.8.8", false},
        {"8.8.8.8 ", false},
        {"8.8.8.9", false},
        {"2001:4860:4860::8889", false},
        {"2620:fe::fe:11", false},
        {"dns.google", false},
        {"one.one.one.one", false},
        {"", false},
        {"[]", false},
        {"::", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isBlockedDoHEndpoint(c.host), c.blocked) << c.host;
}
