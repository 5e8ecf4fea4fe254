#include <ContentFilterProvider.h>
#include <NetfilterQueue.h>
#include <PacketFlow.h>
#include <SynPacket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

using namespace quelmo;
using quelmo::testing::synPacket;

namespace {

struct NoHost : FilterHost {
    QCoro::Task<QString> applySettings(FilterSettings) override { co_return QString(); }
};

SocketFlow hostFlow(const char* host, const char* port) { return {HostEndpoint{host, port}}; }

} // namespace

TEST(FlowVerdict, Rules)
{
    NoHost host;
    const ContentFilterProvider provider(host);
    LogCapture quiet;
    const struct {
        const char* name;
        FilterFlow flow;
        FilterVerdict verdict;
    } cases[] = {
        {"listed IPv4 on 443", hostFlow("8.8.8.8", "443"), FilterVerdict::Drop},
        {"uncompressed listed IPv6 on 443", hostFlow("2001:4860:4860:0:0:0:0:8888", "443"), FilterVerdict::Drop},
        {"bracketed listed IPv6 on 443", hostFlow("[2620:fe::9]", "443"), FilterVerdict::Drop},
        {"listed address on 853", hostFlow("8.8.8.8", "853"), FilterVerdict::Allow},
        {"listed address on 53", hostFlow("8.8.8.8", "53"), FilterVerdict::Allow},
        {"port text not exactly 443", hostFlow("8.8.8.8", "0443"), FilterVerdict::Allow},
        {"unlisted address on 443", hostFlow("93.184.216.34", "443"), FilterVerdict::Allow},
        {"host name on 443", hostFlow("dns.google", "443"), FilterVerdict::Allow},
        {"socket flow without remote endpoint", SocketFlow{}, FilterVerdict::Allow},
        {"remote endpoint not a host endpoint", SocketFlow{UrlEndpoint{"https://8.8.8.8/dns-query"}}, FilterVerdict::Allow},
        {"not a socket flow", BrowserFlow{"https://8.8.8.8/dns-query"}, FilterVerdict::Allow},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider.handleNewFlow(c.flow), c.verdict) << c.name;
}

TEST(FlowVerdict, BlockLineNamesHostAndPortAndAllowsAreSilent)
{
    NoHost host;
    const ContentFilterProvider provider(host);
    LogCapture capture;
    provider.handleNewFlow(hostFlow("93.184.216.34", "443"));
    provider.handleNewFlow(hostFlow("8.8.8.8", "853"));
    EXPECT_TRUE(capture.entries().isEmpty());

    provider.handleNewFlow(hostFlow("8.8.8.8", "443"));
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].message, QStringLiteral("Blocked DoH connection to 8.8.8.8:443"));
    EXPECT_EQ(entries[0].level, LogLevel::Notice);
    EXPECT_EQ(entries[0].subsystem, QStringLiteral("com.quelmo.mac.contentfilter"));
    EXPECT_EQ(entries[0].category, QStringLiteral("filter"));
}

TEST(FlowVerdict, QueuedPacketsBecomeHostFlows)
{
    const auto endpointOf = [](const std::vector<std::uint8_t>& packet) -> std::optional<HostEndpoint> {
        const SocketFlow flow = socketFlowOfPacket(packet);
        if (!flow.remoteEndpoint)
            return std::nullopt;
        return std::get<HostEndpoint>(*flow.remoteEndpoint);
    };

    EXPECT_EQ(endpointOf(synPacket("8.8.8.8", 443)), (HostEndpoint{"8.8.8.8", "443"}));
    EXPECT_EQ(endpointOf(synPacket("2001:4860:4860:0:0:0:0:8888", 443)), (HostEndpoint{"2001:4860:4860::8888", "443"}));
    EXPECT_EQ(endpointOf(synPacket("10.1.2.3", 853)), (HostEndpoint{"10.1.2.3", "853"}));

    // IPv4 options move the TCP header.
    auto withOptions = synPacket("1.1.1.1", 443);
    withOptions[0] = 0x46;
    withOptions.insert(withOptions.begin() + 20, {1, 1, 1, 0});
    EXPECT_EQ(endpointOf(withOptions), (HostEndpoint{"1.1.1.1", "443"}));

    // IPv6 extension headers are walked to the TCP header.
    auto withHopByHop = synPacket("2620:fe::fe", 443);
    withHopByHop[6] = 0;   // hop-by-hop options, then TCP
    withHopByHop.insert(withHopByHop.begin() + 40, {IPPROTO_TCP, 0, 1, 4, 0, 0, 0, 0});
    EXPECT_EQ(endpointOf(withHopByHop), (HostEndpoint{"2620:fe::fe", "443"}));

    // Nothing to classify: the provider allows these.
    auto udp = synPacket("8.8.8.8", 443);
    udp[9] = IPPROTO_UDP;
    auto laterFragment = synPacket("8.8.8.8", 443);
    laterFragment[7] = 0x10;
    auto truncated = synPacket("8.8.8.8", 443);
    truncated.resize(22);
    auto unknownExtension = synPacket("2620:fe::fe", 443);
    unknownExtension[6] = 59;   // no next header
    for (const auto& packet : {udp, laterFragment, truncated, unknownExtension, std::vector<std::uint8_t>{},
                               std::vector<std::uint8_t>{0x45, 0}}) {
        EXPECT_EQ(endpointOf(packet), std::nullopt);
        EXPECT_EQ(tcpConnectionOfPacket(packet), std::nullopt);
    }

    // The socket of a refused SYN is found by both ends: ours is the source.
    const auto connection = tcpConnectionOfPacket(withHopByHop);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->family, AF_INET6);
    EXPECT_EQ(connection->remotePort, 443);
    const std::vector<std::uint8_t> packet = synPacket("9.9.9.9", 853);
    const auto ipv4 = tcpConnectionOfPacket(packet);
    ASSERT_TRUE(ipv4);
    EXPECT_EQ(ipv4->family, AF_INET);
    EXPECT_TRUE(std::equal(packet.begin() + 12, packet.begin() + 16, ipv4->local.begin()));
    EXPECT_EQ((std::array<std::uint8_t, 4>{ipv4->remote[0], ipv4->remote[1], ipv4->remote[2], ipv4->remote[3]}),
              (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    EXPECT_EQ(ipv4->localPort, std::uint16_t(packet[20] << 8 | packet[21]));
    EXPECT_EQ(ipv4->remotePort, 853);
}

// An allowed packet goes back through OUTPUT with our bit added and whatever mark another tool
// set kept; one that comes back to the queue anyway is accepted at once, never sent round again,
// and leaves without our bit. A refused one is dropped.
TEST(FlowVerdict, QueueVerdictsAddOurBitAndKeepTheRest)
{
    constexpr quint32 allow = 0x02000000;
    const struct {
        const char* name;
        FilterVerdict decision;
        quint32 mark;
        PacketVerdict verdict;
    } cases[] = {
        {"allowed, unmarked", FilterVerdict::Allow, 0, {PacketVerdict::Repeat, allow}},
        {"allowed, marked by another tool", FilterVerdict::Allow, 0x100, {PacketVerdict::Repeat, allow | 0x100}},
        {"dropped, marked by another tool", FilterVerdict::Drop, 0x100, {PacketVerdict::Drop, 0x100}},
        {"allowed, back with our allow bit", FilterVerdict::Allow, allow | 0x100, {PacketVerdict::Accept, 0x100}},
        {"dropped, back with our allow bit", FilterVerdict::Drop, allow | 0x100, {PacketVerdict::Drop, 0x100}},
        {"allowed, every bit set", FilterVerdict::Allow, 0xffffffff, {PacketVerdict::Accept, ~allow}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packetVerdict(c.decision, c.mark, allow), c.verdict) << c.name;
}
