#include "ProxyConfig.h"
#include "StopReason.h"

#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quelmo;

TEST(StopReason, Names)
{
    const std::pair<int, const char*> cases[] = {
        {0, "none"}, {1, "user_initiated"}, {3, "no_network"}, {9, "config_disabled"}, {10, "config_removed"},
        {11, "superceded"}, {14, "connection_failed"}, {16, "app_update"}, {17, "unknown_17"}, {42, "unknown_42"},
        {-1, "unknown_-1"},
    };
    for (const auto& [reason, name] : cases)
        EXPECT_EQ(stopReasonName(reason), QString::fromLatin1(name)) << reason;

    QList<int> critical;
    for (int r = 0; r <= 20; ++r) {
        if (isCriticalStopReason(r))
            critical << r;
    }
    EXPECT_EQ(critical, QList<int>({1, 5, 9, 10, 12, 13}));
}

TEST(ProxyConfig, ListenAddresses)
{
    const struct {
        const char* text;
        const char* address; // nullptr: refused
        quint16 port;
    } cases[] = {
        {"127.0.2.53:53", "127.0.2.53", 53},
        {"127.0.0.1:5353", "127.0.0.1", 5353},
        {"127.0.0.1", "127.0.0.1", 53},
        {"[::1]:5353", "::1", 5353},
        {"[::1]", "::1", 53},
        {"::1", "::1", 53},
        {"[fe80::1%lo]:53", "fe80::1%lo", 53},
        {"[::1]5353", nullptr, 0},
        {"[::1", nullptr, 0},
        {"127.0.0.1:0", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"localhost:53", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseListenAddress(QString::fromLatin1(c.text));
        ASSERT_EQ(parsed.has_value(), c.address != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->address, QHostAddress(QString::fromLatin1(c.address)));
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(ProxyConfig, FileTakesBuildSettingsAndDaemonKeys)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("proxy.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("filteringResolverBaseURL=https://127.0.0.1:8443/dns-query/\n"
               "passthroughDomains=Example.org, backend.test\n"
               "listen=[::1]:5300\n"
               "caFile=/tmp/ca.pem\n"
               "flushTool=/bin/true\n");
    file.close();
    QString error;
    const auto config = DNSProxyConfig::load(path, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(config.settings.filteringResolverBaseURL, QStringLiteral("https://127.0.0.1:8443/dns-query/"));
    EXPECT_EQ(config.settings.passthroughDomains, QStringList({QStringLiteral("example.org"), QStringLiteral("backend.test")}));
    EXPECT_EQ(config.listen.address, QHostAddress(QHostAddress::LocalHostIPv6));
    EXPECT_EQ(config.listen.port, 5300);
    EXPECT_EQ(config.caFile, QStringLiteral("/tmp/ca.pem"));
    EXPECT_EQ(config.flushTool, QStringLiteral("/bin/true"));

    const struct {
        QMap<QString, QString> values;
        const char* error;
    } bad[] = {
        {{{QStringLiteral("listen"), QStringLiteral("nowhere")}}, "listen: not an address and port: nowhere"},
        {{{QStringLiteral("lisen"), QStringLiteral("1")}}, "unknown key: lisen"},
        {{{QStringLiteral("publicResolverURL"), QStringLiteral("dns")}}, "publicResolverURL: not an absolute URL: dns"},
        // The capture's rules could not name the link: refused here, not by a failed placement.
        {{{QStringLiteral("listen6"), QStringLiteral("[fe80::1%lo]:53")}}, "listen6: an address with a scope (%link) cannot be used: [fe80::1%lo]:53"},
        {{{QStringLiteral("listen"), QStringLiteral("[fe80::1%lo]:53")}}, "listen: an address with a scope (%link) cannot be used: [fe80::1%lo]:53"},
        // The proxy's sockets take only what arrived through loopback: never the network's.
        {{{QStringLiteral("listen"), QStringLiteral("172.17.0.1:53")}},
         "listen: the proxy answers this machine alone; use a loopback address (127.0.0.0/8 or ::1): 172.17.0.1:53"},
        {{{QStringLiteral("listen"), QStringLiteral("0.0.0.0:53")}},
         "listen: the proxy answers this machine alone; use a loopback address (127.0.0.0/8 or ::1): 0.0.0.0:53"},
        {{{QStringLiteral("listen"), QStringLiteral("[::]:53")}},
         "listen: the proxy answers this machine alone; use a loopback address (127.0.0.0/8 or ::1): [::]:53"},
        {{{QStringLiteral("listen6"), QStringLiteral("[fd00::1]:53")}},
         "listen6: the proxy answers this machine alone; use [::] (each query at its asker's own address) or [::1]: [fd00::1]:53"},
    };
    for (const auto& b : bad) {
        DNSProxyConfig c;
        EXPECT_EQ(c.apply(b.values), QString::fromLatin1(b.error));
    }
    DNSProxyConfig loopback6;
    EXPECT_EQ(loopback6.apply({{QStringLiteral("listen"), QStringLiteral("127.0.0.53:53")}, {QStringLiteral("listen6"), QStringLiteral("[::1]:5353")}}),
              QString());
    EXPECT_EQ(loopback6.apply({{QStringLiteral("listen6"), QStringLiteral("[::]:0")}}), QString());
    // An IPv6 `listen` serves, but the capture sends IPv4 queries there.
    DNSProxyConfig v6;
    EXPECT_EQ(v6.apply({{QStringLiteral("listen"), QStringLiteral("[::1]:53")}}), QString());
    EXPECT_EQ(v6.captureError(), QString());
    v6.capture = true;
    EXPECT_EQ(v6.captureError(), QStringLiteral("listen: the capture needs an IPv4 address and port: ::1"));
    EXPECT_EQ(DNSProxyConfig{}.captureError(), QString());

    DNSProxyConfig::load(dir.filePath(QStringLiteral("missing.conf")), &error);
    EXPECT_FALSE(error.isEmpty());
}
