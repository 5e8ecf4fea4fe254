// Placing and removing the DNS capture: the proxy's nftables table (one libnftables transaction
// each way, plus the read-back that later checks compare with) against the iptables and
// ip6tables command lines the proxy ran before, replayed exactly as it ran them (a placement
// first cleared what an earlier run might have left). Time per cycle and processes spawned.
// Runs in a network namespace of its own (needs root); the host's rules are never touched.
//
//   build/bench/dnsproxy/bench_capture [cycles]
#include "DnsCapture.h"
#include "ProxyBench.h"

#include <QCoreApplication>
#include <QProcess>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quelmo;
using quelmo::bench::median;

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
    const char* program;
    QStringList arguments;
};

QStringList nat(const QStringList& arguments)
{
    return QStringList{QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("nat")} + arguments;
}

QStringList jump(const char* operation)
{
    return nat(QString::fromLatin1(operation).split(QLatin1Char(' ')) +
               QStringList{QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("--dport"), QStringLiteral("53"), QStringLiteral("-j"),
                           QStringLiteral("QUELMO-DNSPROXY")});
}

// The earlier removal: delete the jumps until none is left, then flush and delete each chain
// that exists.
std::vector<Line> removeLines(bool placed)
{
    std::vector<Line> lines;
    for (const char* program : {"iptables", "ip6tables"}) {
        if (placed)
            lines.push_back({program, jump("-D OUTPUT")});
        lines.push_back({program, jump("-D OUTPUT")}); // fails: none left
    }
    for (const char* program : {"iptables", "ip6tables"}) {
        lines.push_back({program, nat({QStringLiteral("-F"), QStringLiteral("QUELMO-DNSPROXY")})}); // fails when there is none
        if (placed)
            lines.push_back({program, nat({QStringLiteral("-X"), QStringLiteral("QUELMO-DNSPROXY")})});
    }
    return lines;
}

std::vector<Line> placeLines()
{
    std::vector<Line> lines = removeLines(false);
    const struct {
        const char* program;
        const char* loopback;
        const char* target;
    } families[] = {{"iptables", "127.0.0.0/8", "127.0.2.53:53"}, {"ip6tables", "::1/128", "[::1]:53"}};
    for (const auto& family : families) {
        const QString chain = QStringLiteral("QUELMO-DNSPROXY");
        lines.push_back({family.program, nat({QStringLiteral("-N"), chain})});
        lines.push_back({family.program, nat({QStringLiteral("-A"), chain, QStringLiteral("-m"), QStringLiteral("mark"), QStringLiteral("--mark"),
                                              QStringLiteral("0x71646e73"), QStringLiteral("-j"), QStringLiteral("RETURN")})});
        lines.push_back({family.program, nat({QStringLiteral("-A"), chain, QStringLiteral("-d"), QString::fromLatin1(family.loopback),
                                              QStringLiteral("-j"), QStringLiteral("RETURN")})});
        lines.push_back({family.program, nat({QStringLiteral("-A"), chain, QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-j"),
                                              QStringLiteral("DNAT"), QStringLiteral("--to-destination"), QString::fromLatin1(family.target)})});
    }
    for (const char* program : {"iptables", "ip6tables"})
        lines.push_back({program, jump("-I OUTPUT 1")});
    return lines;
}

// Runs the lines one after another, as the proxy did; the number of processes it took.
int run(const std::vector<Line>& lines)
{
    for (const Line& line : lines) {
        QProcess process;
        process.start(QString::fromLatin1(line.program), line.arguments);
        process.waitForFinished(-1);
    }
    return int(lines.size());
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "bench_capture: needs root (a network namespace of its own)\n");
        return 2;
    }
    QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});

    std::vector<double> tablePlace, tableRemove, linesPlace, linesRemove;
    DnsCapture capture;
    capture.setTargets({{QHostAddress(QStringLiteral("127.0.2.53")), 53}, ListenAddress{QHostAddress(QStringLiteral("::1")), 40053}});
    int lineProcesses = 0;
    for (int i = 0; i < cycles; ++i) {
        auto at = Clock::now();
        if (const QString error = capture.place(); !error.isEmpty()) {
            std::fprintf(stderr, "bench_capture: the table cannot be placed: %s\n", qPrintable(error));
            return 1;
        }
        tablePlace.push_back(ms(Clock::now() - at));
        at = Clock::now();
        capture.remove();
        tableRemove.push_back(ms(Clock::now() - at));

        at = Clock::now();
        lineProcesses = run(placeLines());
        linesPlace.push_back(ms(Clock::now() - at));
        at = Clock::now();
        lineProcesses += run(removeLines(true));
        linesRemove.push_back(ms(Clock::now() - at));
    }
    std::printf("DNS capture, median of %d cycles (place / remove, ms; processes spawned per cycle)\n", cycles);
    std::printf("  nftables table (libnftables): %7.2f / %7.2f   0 processes\n", median(tablePlace), median(tableRemove));
    std::printf("  iptables command lines:       %7.2f / %7.2f  %2d processes\n", median(linesPlace), median(linesRemove), lineProcesses);
    std::printf("  ratio (command lines / table, place + remove): %.1fx\n",
                (median(linesPlace) + median(linesRemove)) / (median(tablePlace) + median(tableRemove)));
    return 0;
}
