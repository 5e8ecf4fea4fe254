// Connect latency added by the filter to HTTPS it does not refuse: loopback connects to port 443
// inside a network namespace of our own, first without the filter chain, then with the daemon
// filtering (each SYN walks its chain, a rule per listed address, and is never queued; an
// earlier build's program queued them all). Needs root or CAP_NET_ADMIN.
//
//   bench_contentfilter_connect [connects per round, default 5000] [filter program, default this build's]
//
// Another build's program (an earlier commit's, say) can be measured beside this one's.

#include <NetworkNamespace.h>
#include <SystemConfigStore.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quelmo;
using namespace quelmo::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
    std::vector<double> micros;   // sorted
    int failures = 0;
    double percentile(double p) const { return micros.empty() ? 0 : micros[std::size_t(p * double(micros.size() - 1))]; }
    double mean() const
    {
        double sum = 0;
        for (double m : micros)
            sum += m;
        return micros.empty() ? 0 : sum / double(micros.size());
    }
};

Round measure(const NetworkNamespace& ns, int count)
{
    Round round;
    ns.runInside([&] {
        TcpListener listener(QStringLiteral("127.0.0.1"), 443);
        for (int i = 0; i < count / 10; ++i) {   // warm-up
            tcpConnect(QStringLiteral("127.0.0.1"), 443, std::chrono::seconds(5));
            listener.drain();
        }
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            const int error = tcpConnect(QStringLiteral("127.0.0.1"), 443, std::chrono::seconds(5));
            const auto end = Clock::now();
            listener.drain();
            if (error != 0) {
                ++round.failures;
                continue;
            }
            round.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    });
    std::sort(round.micros.begin(), round.micros.end());
    return round;
}

void print(const char* name, const Round& r)
{
    std::printf("%-16s p50 %7.1f us   p99 %7.1f us   mean %7.1f us   (%zu connects, %d failed)\n", name, r.percentile(0.5),
                r.percentile(0.99), r.mean(), r.micros.size(), r.failures);
}

// In whichever table the program places it (an earlier build's may use another).
bool chainInstalled(const NetworkNamespace& ns)
{
    for (const char* table : {"security", "filter"}) {
        if (ns.run(QStringLiteral("ip6tables"), {QStringLiteral("-w"), QStringLiteral("-t"), QString::fromLatin1(table), QStringLiteral("-C"),
                                                 QStringLiteral("OUTPUT"), QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--syn"),
                                                 QStringLiteral("-j"), QStringLiteral("QUELMO-CONTENTFILTER")})
                .ok())
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const QString program = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(QUELMO_CONTENTFILTER_BINARY);

    QString whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) {
        std::fprintf(stderr, "%s\n", qPrintable(whyNot));
        return 1;
    }
    QTemporaryDir dir;
    SystemConfigStore store(dir.filePath(QStringLiteral("system")));
    SystemConfiguration enabled;
    enabled.enabled = true;
    enabled.filterSockets = true;
    store.saveNow(SystemConfigKind::ContentFilter, enabled);
    QFile config(dir.filePath(QStringLiteral("contentfilter.conf")));
    config.open(QIODevice::WriteOnly);
    config.write("systemConfigDir=" + store.directory().toUtf8() + "\nproviderStateDir=" + dir.path().toUtf8() + "\n");
    config.close();

    const Round without = measure(*ns, count);

    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start(QStringLiteral("ip"), ns->execPrefix() + QStringList{program, QStringLiteral("--config"), config.fileName()});
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!chainInstalled(*ns) && !deadline.hasExpired())
        daemon.waitForFinished(100);
    if (!chainInstalled(*ns)) {
        std::fprintf(stderr, "the filter did not start\n");
        return 1;
    }
    const Round with = measure(*ns, count);
    daemon.terminate();
    daemon.waitForFinished(30'000);

    std::printf("Loopback TCP connect to port 443, %d connects per round\n", count);
    print("without filter", without);
    print("with filter", with);
    std::printf("added by the filter: p50 %+.1f us, mean %+.1f us\n", with.percentile(0.5) - without.percentile(0.5),
                with.mean() - without.mean());
    return with.failures == 0 && without.failures == 0 ? 0 : 1;
}
