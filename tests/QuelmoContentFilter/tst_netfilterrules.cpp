#include <ContentFilterProvider.h>
#include <NetfilterRules.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

QStringList words(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); }

NetworkRule outboundTcp(const char* host, int prefix, const char* port)
{
    NetworkRule rule;
    rule.remoteNetwork = {host, port};
    rule.remotePrefix = prefix;
    rule.protocol = NetworkProtocol::TCP;
    rule.direction = TrafficDirection::Outbound;
    return rule;
}

} // namespace

TEST(NetfilterRules, ProviderSettingsQueueEveryOutboundHttpsSynOfBothFamilies)
{
    NetfilterOptions options;
    options.queueNumber = 12;
    options.rejectMark = 0xabc;
    options.exemptCgroup = QStringLiteral("/test.slice/proxy.slice");
    const NetfilterPlan plan = installPlan(ContentFilterProvider::filterSettings(), options);
    ASSERT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();
    EXPECT_EQ(plan.families, (QList<IpFamily>{IpFamily::IPv4, IpFamily::IPv6}));

    QList<NetfilterCommand> expected;
    for (IpFamily family : {IpFamily::IPv4, IpFamily::IPv6}) {
        expected << NetfilterCommand{family, words("-w -N QUELMO-CONTENTFILTER")}
                 // The proxy's cgroup first, and optional: a missing cgroup leaves the filter standing.
                 << NetfilterCommand{family, words("-w -A QUELMO-CONTENTFILTER -m cgroup --path /test.slice/proxy.slice -j RETURN"), true}
                 // DNS over TLS is refused to everyone else, whatever the address.
                 << NetfilterCommand{family, words("-w -A QUELMO-CONTENTFILTER -p tcp --dport 853 -j REJECT --reject-with tcp-reset")}
                 << NetfilterCommand{family, words("-w -A QUELMO-CONTENTFILTER -p tcp -m mark --mark 0xabc -j REJECT --reject-with tcp-reset")}
                 << NetfilterCommand{family, words("-w -A QUELMO-CONTENTFILTER -p tcp --dport 443 -j NFQUEUE --queue-num 12 --queue-bypass")}
                 << NetfilterCommand{family, words("-w -I OUTPUT 1 -p tcp --syn -j QUELMO-CONTENTFILTER")};
    }
    EXPECT_EQ(plan.commands, expected);
    EXPECT_EQ(jumpDeleteArguments(options), words("-w -D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER"));

    options.exemptCgroup.clear();
    for (const NetfilterCommand& command : installPlan(ContentFilterProvider::filterSettings(), options).commands)
        EXPECT_FALSE(command.arguments.contains(QStringLiteral("cgroup")));
}

TEST(NetfilterRules, RuleActionsPrefixesAndPorts)
{
    FilterSettings settings;
    settings.rules = {{outboundTcp("192.0.2.0", 24, "0"), FilterAction::Allow},
                      {outboundTcp("2001:db8::", 32, ""), FilterAction::Drop},
                      {outboundTcp("198.51.100.7", 32, "8443"), FilterAction::FilterData}};
    const NetfilterPlan plan = installPlan(settings, {});
    ASSERT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();
    EXPECT_EQ(plan.families, (QList<IpFamily>{IpFamily::IPv4, IpFamily::IPv6}));

    QStringList lines;
    for (const auto& command : plan.commands)
        lines << QString::number(int(command.family)) + QLatin1Char(' ') + command.arguments.join(QLatin1Char(' '));
    EXPECT_TRUE(lines.contains(QStringLiteral("0 -w -A QUELMO-CONTENTFILTER -p tcp -d 192.0.2.0/24 -j RETURN")));
    EXPECT_TRUE(lines.contains(QStringLiteral("0 -w -A QUELMO-CONTENTFILTER -p tcp -d 198.51.100.7/32 --dport 8443 -j NFQUEUE --queue-num 7443 --queue-bypass")));
    EXPECT_TRUE(lines.contains(QStringLiteral("1 -w -A QUELMO-CONTENTFILTER -p tcp -d 2001:db8::/32 -j REJECT --reject-with tcp-reset")));
    // Rules keep their order inside a family, after the reject-mark rule.
    EXPECT_LT(lines.indexOf(QStringLiteral("0 -w -A QUELMO-CONTENTFILTER -p tcp -d 192.0.2.0/24 -j RETURN")),
              lines.indexOf(QStringLiteral("0 -w -A QUELMO-CONTENTFILTER -p tcp -d 198.51.100.7/32 --dport 8443 -j NFQUEUE --queue-num 7443 --queue-bypass")));
}

TEST(NetfilterRules, SettingsThisHostCannotExpressAreRefused)
{
    const auto withRule = [](NetworkRule rule) {
        FilterSettings settings;
        settings.rules = {{rule, FilterAction::FilterData}};
        return settings;
    };
    NetworkRule inbound = outboundTcp("0.0.0.0", 0, "443");
    inbound.direction = TrafficDirection::Inbound;
    NetworkRule udp = outboundTcp("0.0.0.0", 0, "443");
    udp.protocol = NetworkProtocol::UDP;
    NetworkRule local = outboundTcp("0.0.0.0", 0, "443");
    local.localNetwork = HostEndpoint{"10.0.0.1", "0"};
    FilterSettings dropByDefault;
    dropByDefault.defaultAction = FilterAction::Drop;

    const struct {
        const char* name;
        FilterSettings settings;
    } cases[] = {
        {"inbound", withRule(inbound)},
        {"udp", withRule(udp)},
        {"local network", withRule(local)},
        {"host name", withRule(outboundTcp("dns.google", 0, "443"))},
        {"option-like host", withRule(outboundTcp("-j ACCEPT", 0, "443"))},
        {"prefix too long", withRule(outboundTcp("0.0.0.0", 33, "443"))},
        {"negative prefix", withRule(outboundTcp("::", -1, "443"))},
        {"port out of range", withRule(outboundTcp("0.0.0.0", 0, "65536"))},
        {"port not a number", withRule(outboundTcp("0.0.0.0", 0, "443 -j ACCEPT"))},
        {"signed port", withRule(outboundTcp("0.0.0.0", 0, "+443"))},
        {"default action not allow", dropByDefault},
    };
    for (const auto& c : cases) {
        const NetfilterPlan plan = installPlan(c.settings, {});
        EXPECT_FALSE(plan.error.isEmpty()) << c.name;
        EXPECT_TRUE(plan.commands.isEmpty()) << c.name;
    }
}
