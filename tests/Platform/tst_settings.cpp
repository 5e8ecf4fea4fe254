#include <Settings.h>

#include <gtest/gtest.h>

using namespace quelmo;

TEST(Settings, DefaultsCarryTheRequiredAndPassthroughDomains)
{
    const Settings s = Settings::defaults();
    EXPECT_EQ(s.requiredDomains.size(), 10);
    EXPECT_EQ(s.passthroughDomains.size(), 3);
    EXPECT_TRUE(s.filteringResolverBaseURL.endsWith(QStringLiteral("/dns-query/")));
    EXPECT_EQ(s.anonKey.count(QLatin1Char('.')), 2);
}

TEST(Settings, OverrideFileReplacesKnownKeysAndReturnsTheRest)
{
    const ConfigFile file = ConfigFile::parse("# local stand-in\n"
                                              "backendURL = http://127.0.0.1:4000\n"
                                              "\n"
                                              "passthroughDomains=a.example, B.example\n"
                                              "webSocketPort=8443\n"
                                              "listen=127.0.0.1:5300\n");
    ASSERT_TRUE(file.error.isEmpty()) << file.error.toStdString();
    Settings s = Settings::defaults();
    const auto result = s.apply(file.values);
    EXPECT_TRUE(result.error.isEmpty());
    EXPECT_EQ(s.backendURL, QStringLiteral("http://127.0.0.1:4000"));
    EXPECT_EQ(s.passthroughDomains, (QStringList{QStringLiteral("a.example"), QStringLiteral("b.example")}));
    EXPECT_EQ(s.webSocketPort, 8443);
    EXPECT_EQ(result.unknown.value(QStringLiteral("listen")), QStringLiteral("127.0.0.1:5300"));
}

TEST(Settings, BadValuesAreRejectedWithTheirKey)
{
    struct Case {
        const char* key;
        const char* value;
    };
    for (const Case& c : {Case{"backendURL", "not a url"}, Case{"filteringResolverBaseURL", "/dns-query/"},
                          Case{"webSocketPort", "0"}, Case{"webSocketPort", "https"}}) {
        Settings s = Settings::defaults();
        const auto result = s.apply({{QString::fromUtf8(c.key), QString::fromUtf8(c.value)}});
        EXPECT_TRUE(result.error.startsWith(QString::fromUtf8(c.key))) << c.key << "=" << c.value;
    }
    EXPECT_FALSE(ConfigFile::parse("no equals sign\n").error.isEmpty());
    EXPECT_FALSE(ConfigFile::read(QStringLiteral("/nonexistent/quelmo.conf")).error.isEmpty());
}
