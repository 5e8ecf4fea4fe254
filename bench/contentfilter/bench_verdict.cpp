// Cost of the new-flow verdict, per flow: the provider's decision alone, and with the queued
// packet turned into a flow first (what the daemon does for every outbound HTTPS SYN).

#include <ContentFilterProvider.h>
#include <PacketFlow.h>
#include <SynPacket.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace quelmo;

namespace {

struct NoHost : FilterHost {
    QCoro::Task<QString> applySettings(FilterSettings) override { co_return QString(); }
};

void verdict(benchmark::State& state, const char* host)
{
    NoHost noHost;
    const ContentFilterProvider provider(noHost);
    const FilterFlow flow = SocketFlow{HostEndpoint{host, "443"}};
    // A drop logs a line; keep it in memory (the journal would cost more) and empty it now and then.
    LogCapture capture;
    std::size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.handleNewFlow(flow));
        if ((++n & 4095) == 0)
            capture.clear();
    }
}

void packetVerdict(benchmark::State& state, const char* destination)
{
    NoHost noHost;
    const ContentFilterProvider provider(noHost);
    // A usual SYN carries 20 bytes of TCP options.
    const std::vector<std::uint8_t> packet = quelmo::testing::synPacket(destination, 443, 20);
    LogCapture capture;
    std::size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(provider.handleNewFlow(socketFlowOfPacket(packet)));
        if ((++n & 4095) == 0)
            capture.clear();
    }
}

} // namespace

BENCHMARK_CAPTURE(verdict, allow_ipv4, "93.184.216.34");
BENCHMARK_CAPTURE(verdict, drop_ipv4, "8.8.8.8");
BENCHMARK_CAPTURE(verdict, allow_ipv6, "2a00:1450:4001:80b::200e");
BENCHMARK_CAPTURE(verdict, drop_ipv6_uncompressed, "2001:4860:4860:0:0:0:0:8888");
BENCHMARK_CAPTURE(packetVerdict, allow_ipv4, "93.184.216.34");
BENCHMARK_CAPTURE(packetVerdict, drop_ipv4, "8.8.8.8");
BENCHMARK_CAPTURE(packetVerdict, allow_ipv6, "2a00:1450:4001:80b::200e");
BENCHMARK_CAPTURE(packetVerdict, drop_ipv6, "2001:4860:4860::8888");

BENCHMARK_MAIN();
