#include <ContentFilterConfig.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace quelmo;

TEST(ContentFilterConfig, OwnKeysAndSharedBuildSettings)
{
    ContentFilterConfig config;
    EXPECT_EQ(config.apply({{QStringLiteral("systemConfigDir"), QStringLiteral("/tmp/x/system")},
                            {QStringLiteral("queueNumber"), QStringLiteral("65535")},
                            {QStringLiteral("exemptCgroup"), QString()},
                            {QStringLiteral("checkInterval"), QStringLiteral("5")},
                            {QStringLiteral("allowMark"), QStringLiteral("0x10")},
                            {QStringLiteral("rejectMark"), QStringLiteral("32")},
                            {QStringLiteral("backendURL"), QStringLiteral("https://backend.test")}}),
              QString());
    EXPECT_EQ(config.systemConfigDir, QStringLiteral("/tmp/x/system"));
    EXPECT_EQ(config.netfilter.queueNumber, 65535);
    EXPECT_TRUE(config.netfilter.exemptCgroup.isEmpty());
    EXPECT_EQ(config.checkInterval, std::chrono::seconds(5));
    EXPECT_EQ(config.netfilter.allowMark, 0x10u);
    EXPECT_EQ(ContentFilterConfig().netfilter.exemptCgroup, QStringLiteral("/quelmo.slice/quelmo-dnsproxy.slice"));
}

TEST(ContentFilterConfig, BadValuesNameTheirKey)
{
    const struct {
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"queueNumber", "65536", "queueNumber: not a queue number (0 to 65535): 65536"},
        {"queueNumber", "-1", "queueNumber: not a queue number (0 to 65535): -1"},
        {"queueNumber", "three", "queueNumber: not a queue number (0 to 65535): three"},
        {"queueNumbr", "3", "unknown key: queueNumbr"},
        {"checkInterval", "0", "checkInterval: not a number of seconds (1 to 86400): 0"},
        {"checkInterval", "1m", "checkInterval: not a number of seconds (1 to 86400): 1m"},
        {"exemptCgroup", "quelmo.slice", "exemptCgroup: not a cgroup path (/…, without blanks, quotes or backslashes): quelmo.slice"},
        // The path becomes one word of an iptables-restore line.
        {"exemptCgroup", "/a.slice -j ACCEPT", "exemptCgroup: not a cgroup path (/…, without blanks, quotes or backslashes): /a.slice -j ACCEPT"},
        {"exemptCgroup", "/a\"b", "exemptCgroup: not a cgroup path (/…, without blanks, quotes or backslashes): /a\"b"},
        {"backendURL", "not a url", "backendURL: not an absolute URL: not a url"},
        {"allowMark", "0x3", "allowMark: not a single mark bit (such as 0x2000000): 0x3"},
    };
    for (const auto& c : cases) {
        ContentFilterConfig config;
        EXPECT_EQ(config.apply({{QString::fromLatin1(c.key), QString::fromLatin1(c.value)}}).toStdString(), c.error);
    }
}

// Refusals no longer travel as a mark: a file written for an earlier version, with its reject
// bit, still loads, whatever that bit.
TEST(ContentFilterConfig, AnEarlierVersionsRejectMarkStillLoads)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("cf.conf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("allowMark=0x2000000\nrejectMark=0x80000000\nqueueNumber=9\n");
    file.close();
    QString error;
    const ContentFilterConfig config = ContentFilterConfig::load(file.fileName(), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(config.netfilter.queueNumber, 9);
    EXPECT_EQ(config.netfilter.allowMark, 0x2000000u);
}

TEST(ContentFilterConfig, LoadNamesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cf.conf"));
    QString error;
    ContentFilterConfig::load(path, &error);
    EXPECT_TRUE(error.contains(path)) << error.toStdString();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# queue of the test\nqueueNumber = 9\n");
    file.close();
    EXPECT_EQ(ContentFilterConfig::load(path, &error).netfilter.queueNumber, 9);
    EXPECT_TRUE(error.isEmpty());
}
