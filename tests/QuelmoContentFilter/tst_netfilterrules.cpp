#include <ContentFilterProvider.h>
#include <DoHEndpoints.h>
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

TEST(NetfilterRules, ProviderSettingsQueueOnlyTheListedEndpointsHttpsSyns)
{
    NetfilterOptions options;
    options.queueNumber = 12;
    options.allowMark = 0x100;
    options.exemptCgroup = QStringLiteral("/test.slice/proxy.slice");
    const NetfilterPlan plan = installPlan(ContentFilterProvider::filterSettings(), options);
    ASSERT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();

    const QList<NetfilterRule> first{
        // Back from the queue allowed: on through the pass chain, which takes the bit off.
        {words("-m mark --mark 0x100/0x100 -g QUELMO-CONTENTFILTER-PASS")},
        // The proxy's cgroup, optional: a missing cgroup leaves the filter standing.
        {words("-m cgroup --path /test.slice/proxy.slice -j RETURN"), true},
        // DNS over TLS is queued (and refused there) for everyone else, whatever the address: no
        // REJECT outside the filter table.
        {words("-p tcp --dport 853 -j NFQUEUE --queue-num 12 --queue-bypass")},
    };
    // HTTPS is queued only to the listed addresses: no other connection waits on the filter.
    const auto queued = [&](std::span<const std::string_view> addresses, int prefix) {
        QList<NetfilterRule> rules = first;
        for (const std::string_view address : addresses) {
            const QString network = QStringLiteral("%1/%2").arg(QLatin1String(address.data(), qsizetype(address.size()))).arg(prefix);
            rules << NetfilterRule{QStringList{QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("-d"), network}
                                   + words("--dport 443 -j NFQUEUE --queue-num 12 --queue-bypass")};
        }
        return rules;
    };
    EXPECT_EQ(passRules(options), (QList<NetfilterRule>{{words("-j MARK --set-xmark 0x0/0x100")}}));
    EXPECT_EQ(plan.chains, (QList<NetfilterChain>{{IpFamily::IPv4, queued(blockedIPv4Endpoints(), 32)},
                                                  {IpFamily::IPv6, queued(blockedIPv6Endpoints(), 128)}}));
    EXPECT_EQ(jumpDeleteArguments(chainTable(), options), words("-w -t security -D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER"));
    EXPECT_EQ(listArguments(), words("-w -t security -S"));
    for (const NetfilterChain& chain : plan.chains) {
        for (const NetfilterRule& rule : chain.rules)
            EXPECT_FALSE(rule.arguments.contains(QStringLiteral("REJECT")));
    }

    options.exemptCgroup.clear();
    for (const NetfilterChain& chain : installPlan(ContentFilterProvider::filterSettings(), options).chains) {
        for (const NetfilterRule& rule : chain.rules)
            EXPECT_FALSE(rule.arguments.contains(QStringLiteral("cgroup")));
    }
}

TEST(NetfilterRules, RuleActionsPrefixesAndPorts)
{
    FilterSettings settings;
    settings.rules = {{outboundTcp("192.0.2.0", 24, "0"), FilterAction::Allow},
                      {outboundTcp("2001:db8::", 32, ""), FilterAction::Drop},
                      {outboundTcp("198.51.100.7", 32, "8443"), FilterAction::FilterData}};
    const NetfilterPlan plan = installPlan(settings, {});
    ASSERT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();
    ASSERT_EQ(plan.chains.size(), 2);
    EXPECT_EQ(plan.chains[0].family, IpFamily::IPv4);
    EXPECT_EQ(plan.chains[1].family, IpFamily::IPv6);

    const auto lines = [](const NetfilterChain& chain) {
        QStringList result;
        for (const NetfilterRule& rule : chain.rules)
            result << rule.arguments.join(QLatin1Char(' '));
        return result;
    };
    // Rules keep their order inside a family, after ours.
    const QStringList ipv4 = lines(plan.chains[0]);
    EXPECT_EQ(ipv4.mid(ipv4.size() - 2), (QStringList{QStringLiteral("-p tcp -d 192.0.2.0/24 -j RETURN"),
                                                      QStringLiteral("-p tcp -d 198.51.100.7/32 --dport 8443 -j NFQUEUE --queue-num 7443 --queue-bypass")}));
    EXPECT_EQ(lines(plan.chains[1]).last(), QStringLiteral("-p tcp -d 2001:db8::/32 -j DROP"));
}

// One transaction per family: the chain refilled in place, stale jumps removed before ours goes
// in first (a delete takes the first match), and nothing else named.
TEST(NetfilterRules, RestoreScriptsChangeOnlyWhatTheyName)
{
    const NetfilterOptions options;
    const QList<NetfilterRule> rules{{words("-p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass")}};
    EXPECT_EQ(restoreArguments(), words("-w --noflush"));
    EXPECT_EQ(restoreScript({rules, 0, true}, options),
              "*security\n"
              ":QUELMO-CONTENTFILTER - [0:0]\n"
              ":QUELMO-CONTENTFILTER-PASS - [0:0]\n"
              "-A QUELMO-CONTENTFILTER -p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass\n"
              "-A QUELMO-CONTENTFILTER-PASS -j MARK --set-xmark 0x0/0x2000000\n"
              "-I OUTPUT 1 -p tcp --syn -j QUELMO-CONTENTFILTER\n"
              "COMMIT\n");
    EXPECT_EQ(restoreScript({std::nullopt, 2, true}, options),
              "*security\n"
              "-D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER\n"
              "-D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER\n"
              "-I OUTPUT 1 -p tcp --syn -j QUELMO-CONTENTFILTER\n"
              "COMMIT\n");
    EXPECT_EQ(restoreScript({rules, 0, false}, options),
              "*security\n"
              ":QUELMO-CONTENTFILTER - [0:0]\n"
              ":QUELMO-CONTENTFILTER-PASS - [0:0]\n"
              "-A QUELMO-CONTENTFILTER -p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass\n"
              "-A QUELMO-CONTENTFILTER-PASS -j MARK --set-xmark 0x0/0x2000000\n"
              "COMMIT\n");
}

namespace {

const QString jump = QStringLiteral("-A OUTPUT -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j QUELMO-CONTENTFILTER");
const QString foreignAccept = QStringLiteral("-A OUTPUT -p tcp -j ACCEPT");
// Our chains as iptables lists them: the two "-N" lines, then the rules.
const QStringList ourChain{QStringLiteral("-N QUELMO-CONTENTFILTER"), QStringLiteral("-N QUELMO-CONTENTFILTER-PASS"),
                           QStringLiteral("-A QUELMO-CONTENTFILTER -p tcp -m tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass"),
                           QStringLiteral("-A QUELMO-CONTENTFILTER-PASS -j MARK --set-xmark 0x0/0x2000000")};

QString listing(const QStringList& output, const QStringList& chain = ourChain)
{
    QStringList lines{QStringLiteral("-P INPUT ACCEPT"), QStringLiteral("-P FORWARD ACCEPT"), QStringLiteral("-P OUTPUT ACCEPT"),
                      QStringLiteral("-N OTHER"), QStringLiteral("-N QUELMO-CONTENTFILTER-OLD")};
    for (const QString& line : chain) {
        if (line.startsWith(QLatin1String("-N ")))
            lines << line;
    }
    lines << output;
    for (const QString& line : chain) {
        if (line.startsWith(QLatin1String("-A ")))
            lines << line;
    }
    lines << QStringLiteral("-A OTHER -j ACCEPT") << QStringLiteral("-A QUELMO-CONTENTFILTER-OLD -j DROP");
    return lines.join(QLatin1Char('\n')) + QStringLiteral("\n# Warning: iptables-legacy tables present, use iptables-legacy to see them\n");
}

} // namespace

TEST(NetfilterRules, ListingsAreCutToOurChainAndOutput)
{
    const NetfilterListing parsed = parseListing(listing({foreignAccept, jump}), {});
    EXPECT_EQ(parsed.chain, ourChain);
    EXPECT_EQ(parsed.output, (QStringList{foreignAccept, jump}));
    EXPECT_TRUE(parseListing(listing({}, {}), {}).chain.isEmpty());
}

// What is wanted comes from what was placed: another program's rule that got in first right
// after placing is never taken for our jump.
TEST(NetfilterRules, WantedIsOurChainAndOurJumpWhateverCameFirst)
{
    const NetfilterOptions options;
    const NetfilterWanted wanted{ourChain, jump};
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({jump}), options), 1, options), wanted);
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({foreignAccept, foreignAccept, jump}), options), 1, options), wanted);
    // Not what was placed: the jump gone, a rule short, the chain gone, the pass chain gone.
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({foreignAccept}), options), 1, options), std::nullopt);
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({jump}), options), 2, options), std::nullopt);
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({}, {}), options), 1, options), std::nullopt);
    EXPECT_EQ(wantedAfterPlacing(parseListing(listing({jump}, {ourChain[0], ourChain[2]}), options), 1, options), std::nullopt);
}

TEST(NetfilterRules, RepairsMendOnlyWhatDiffers)
{
    const NetfilterOptions options;
    const NetfilterWanted wanted{ourChain, jump};
    const QList<NetfilterRule> rules{{words("-p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass")}};
    const QStringList flushed{ourChain[0], ourChain[1], ourChain[3]};
    const QStringList passFlushed{ourChain[0], ourChain[1], ourChain[2]};
    const QStringList extended = ourChain + QStringList{QStringLiteral("-A QUELMO-CONTENTFILTER -j ACCEPT")};
    const struct {
        const char* name;
        QString listing;
        NetfilterChange change;
    } cases[] = {
        {"in place", listing({jump, foreignAccept}), {}},
        {"accept ahead of the jump", listing({foreignAccept, jump}), {std::nullopt, 1, true}},
        {"accepts ahead of two jumps", listing({foreignAccept, jump, foreignAccept, jump}), {std::nullopt, 2, true}},
        {"jump deleted", listing({foreignAccept}), {std::nullopt, 0, true}},
        {"OUTPUT flushed", listing({}), {std::nullopt, 0, true}},
        {"chain flushed", listing({jump}, flushed), {rules, 0, false}},
        {"pass chain flushed", listing({jump}, passFlushed), {rules, 0, false}},
        {"rule added to the chain", listing({jump}, extended), {rules, 0, false}},
        {"ruleset flushed", listing({}, {}), {rules, 0, true}},
        {"chain flushed and accept first", listing({foreignAccept, jump}, flushed), {rules, 1, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(repairFor(parseListing(c.listing, options), wanted, rules), c.change) << c.name;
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
        EXPECT_TRUE(plan.chains.isEmpty()) << c.name;
    }
}

// The rules go to iptables-restore as lines of words: a path that would split is refused.
TEST(NetfilterRules, ExemptCgroupMustStayOneWord)
{
    for (const char* path : {"/a.slice -j ACCEPT", "/a\"b", "/a\\b", "/a'b", "/a\tb"}) {
        NetfilterOptions options;
        options.exemptCgroup = QString::fromLatin1(path);
        const NetfilterPlan plan = installPlan(ContentFilterProvider::filterSettings(), options);
        EXPECT_EQ(plan.error, QStringLiteral("unsupported exempt cgroup path: ") + options.exemptCgroup) << path;
        EXPECT_TRUE(plan.chains.isEmpty()) << path;
    }
}
