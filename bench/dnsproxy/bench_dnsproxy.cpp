// Measures the DNS proxy on the same machine in one run:
//   - cache hits: dnsperf against the proxy's answer cache and against dnsdist's packet cache,
//     each server pinned to one core;
//   - cache misses, every name new: the proxy, dnscrypt-proxy (the next Debian release's
//     package, fetched into the build folder) and direct DoH (h2load posting over one kept
//     HTTP/2 connection: the floor) against the same dnsdist DoH server, at 1000 queries a
//     second and at the maximum, with each forwarder's CPU per answered query; medians of
//     --repeat runs, with the proxy's distance to its goals;
//   - the proxy's memory with a full cache.
// With --against PROGRAM (a build of an earlier commit), the misses of that build's proxy too, on
// the same core, its runs taking turns with this build's, and each pair compared.
// With --shares, only what sharing the proxy's queries out among askers costs, this build's proxy
// and others' (--against PROGRAM, a build of an earlier commit, once for each) in turn on the same
// core: misses at 1000 a second and with 100 and 200 outstanding (CPU, rate and heap allocations
// per answered query), and one asker's names that are never answered at 1 k, 14 k and 50 k a
// second (CPU per query refused once every slot is taken).
//
//   build/bench/dnsproxy/bench_dnsproxy [seconds per run] [--repeat N] [--against PROGRAM]... [--shares]
#include "DnsPeers.h"
#include "ProxyBench.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

using namespace quelmo::bench;
using namespace quelmo::testing;

namespace {

const char* const program = "bench_dnsproxy";
constexpr int missRate = 1000;
// Queries outstanding at the maximum, the same for the forwarders (dnsperf) and the floor
// (h2load streams), so their latencies at saturation compare like for like.
constexpr int outstanding = 100;

struct Run {
    double qps = 0;
    double lost = 0;          // per cent
    double p50 = 0;           // ms
    double p90 = 0;           // ms
    double p99 = 0;           // ms
    double cpuPerQuery = -1;  // µs of the forwarder per answered query; -1: not measured
    double allocations = -1;  // heap allocations of the forwarder per answered query; -1: not counted
};

// The cores: the forwarders share core 0, dnsdist in front gets 1, its backend 2, the load
// generators the rest (on a machine of fewer than 5 cores they share them all).
const int cores = QThread::idealThreadCount();

// Pins a running process, all its threads.
void pin(qint64 pid, int cpu)
{
    QProcess taskset;
    taskset.start(QStringLiteral("taskset"), {QStringLiteral("-a"), QStringLiteral("-cp"), QString::number(cpu), QString::number(pid)});
    taskset.waitForFinished();
}

// Starts a process on one core, as a service with its CPU affinity set: its runtime sizes its
// threads for that one core (Go's scheduler reads the affinity once, at start).
void pinAtStart(QProcess& process, int cpu)
{
    process.setChildProcessModifier([cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    });
}

// Runs a load generator on the cores no server is pinned to; its standard output.
QByteArray load(const QString& tool, const QStringList& arguments)
{
    QProcess p;
    if (cores >= 5)
        p.start(QStringLiteral("taskset"), QStringList{QStringLiteral("-c"), QStringLiteral("3-%1").arg(cores - 1), tool} + arguments);
    else
        p.start(tool, arguments);
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

QString writeQueries(const QString& path, const QString& prefix, int count, const char* zone = "bench.test")
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    const QByteArray head = prefix.toLatin1();
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        lines += head + QByteArray::number(i) + '.' + zone + " A\n";
        if (lines.size() > 1 << 20) {
            f.write(lines);
            lines.clear();
        }
    }
    f.write(lines);
    return path;
}

double number(const QByteArray& output, const QString& pattern)
{
    return QRegularExpression(pattern).match(QString::fromLatin1(output)).captured(1).toDouble();
}

// Fills in p50, p90 and p99 (ms) of latencies in seconds.
void percentiles(Run& run, std::vector<double> latencies)
{
    if (latencies.empty())
        return;
    std::sort(latencies.begin(), latencies.end());
    run.p50 = percentile(latencies, 50) * 1000;
    run.p90 = percentile(latencies, 90) * 1000;
    run.p99 = percentile(latencies, 99) * 1000;
}

// What dnsperf printed: rate, loss, and with -v each answer's latency.
Run dnsperfRun(const QByteArray& out, qint64* completed = nullptr)
{
    Run run;
    run.qps = number(out, QStringLiteral("Queries per second:\\s+([0-9.]+)"));
    run.lost = number(out, QStringLiteral("Queries lost:\\s+\\d+ \\(([0-9.]+)%\\)"));
    if (completed)
        *completed = qint64(number(out, QStringLiteral("Queries completed:\\s+(\\d+)")));
    std::vector<double> latencies;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("> "))
            latencies.push_back(line.mid(line.lastIndexOf(' ') + 1).toDouble());
    }
    percentiles(run, std::move(latencies));
    return run;
}

QByteArray dnsperf(quint16 port, const QString& file, const QStringList& extra)
{
    return load(QStringLiteral("dnsperf"), QStringList{QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                       QString::number(port), QStringLiteral("-d"), file, QStringLiteral("-t"),
                                                       QStringLiteral("2")}
                                               + extra);
}

// Latency percentiles at a fixed rate, where they mean what a user sees under load.
Run measurePaced(quint16 port, const QString& file, int seconds, int rate)
{
    return dnsperfRun(dnsperf(port, file, {QStringLiteral("-l"), QString::number(std::max(2, seconds / 2)), QStringLiteral("-Q"),
                                           QString::number(rate), QStringLiteral("-v")}));
}

// Throughput with many queries outstanding; latency percentiles from a second run at a fixed
// rate.
Run measureHits(quint16 port, const QString& file, int seconds, int rate, bool loop = true)
{
    QStringList many{QStringLiteral("-l"), QString::number(seconds), QStringLiteral("-c"), QStringLiteral("4"),
                     QStringLiteral("-T"), QStringLiteral("2"), QStringLiteral("-q"), QStringLiteral("200")};
    if (!loop)
        many << QStringLiteral("-n") << QStringLiteral("1");
    Run run = dnsperfRun(dnsperf(port, file, many));
    const Run paced = measurePaced(port, file, seconds, rate);
    run.p50 = paced.p50;
    run.p90 = paced.p90;
    run.p99 = paced.p99;
    return run;
}

// The heap allocations a process started with alloc_count preloaded has made so far, as it
// writes them to `file`; -1 when not known.
double allocationsOf(const QString& file)
{
    if (file.isEmpty())
        return -1;
    QThread::msleep(50); // its next count
    QFile count(file);
    bool ok = false;
    const double value = count.open(QIODevice::ReadOnly) ? count.readAll().trimmed().toDouble(&ok) : -1;
    return ok ? value : -1;
}

// Misses through a forwarder over UDP, each name asked once, at `rate` or (0) as fast as it
// answers `many` queries outstanding; the forwarder's CPU time over the run per answered query,
// and its heap allocations where it counts them into `allocationsFile`.
Run measureMisses(quint16 port, qint64 pid, const QString& file, int seconds, int rate, int many = outstanding,
                  const QString& allocationsFile = {})
{
    QStringList arguments{QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-l"), QString::number(seconds), QStringLiteral("-v")};
    if (rate > 0)
        arguments << QStringLiteral("-Q") << QString::number(rate);
    else
        arguments << QStringLiteral("-c") << QStringLiteral("4") << QStringLiteral("-T") << QStringLiteral("2") << QStringLiteral("-q")
                  << QString::number(many);
    const double allocationsBefore = allocationsOf(allocationsFile);
    const double cpuBefore = cpuSeconds(pid);
    const QByteArray out = dnsperf(port, file, arguments);
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double allocations = allocationsOf(allocationsFile) - allocationsBefore;
    qint64 completed = 0;
    Run run = dnsperfRun(out, &completed);
    run.cpuPerQuery = completed > 0 ? cpu * 1e6 / double(completed) : -1;
    if (completed > 0 && allocationsBefore >= 0)
        run.allocations = allocations / double(completed);
    return run;
}

// The floor: DoH POSTs straight at dnsdist over one kept HTTP/2 connection, at `rate` or (0)
// as fast as they are answered with `outstanding` streams at once. dnsperf 2.10's DoH mode loses
// most answers of dnsdist, so h2load posts one query; dnsdist skips its cache for DoH, so it is
// a miss every time, as the forwarders' new names are. h2load lets its paced requests out in
// bursts, which would queue them behind each other: paced, one is outstanding at a time.
Run measureDirect(quint16 dohPort, const QString& body, const QString& log, int seconds, int rate)
{
    QStringList arguments{QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-m"), QString::number(rate > 0 ? 1 : outstanding), QStringLiteral("-D"),
                          QString::number(seconds), QStringLiteral("-d"), body, QStringLiteral("-H"),
                          QStringLiteral("content-type: application/dns-message"), QStringLiteral("-H"),
                          QStringLiteral("accept: application/dns-message"), QStringLiteral("--log-file=") + log};
    if (rate > 0)
        arguments << QStringLiteral("--rps=%1").arg(rate);
    arguments << QStringLiteral("https://127.0.0.1:%1/dns-query").arg(dohPort);
    QFile::remove(log);
    const QByteArray out = load(QStringLiteral("h2load"), arguments);
    Run run;
    run.qps = number(out, QStringLiteral("finished in [0-9.]+s, ([0-9.]+) req/s"));
    const double started = number(out, QStringLiteral("requests: \\d+ total, (\\d+) started"));
    const double succeeded = number(out, QStringLiteral("requests: .* (\\d+) succeeded"));
    run.lost = started > 0 ? 100 * (started - succeeded) / started : 0;
    // One line a request: start (µs since the epoch), HTTP status, µs until the end of the reply.
    std::vector<double> latencies;
    QFile file(log);
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> columns = line.split('\t');
            if (columns.size() >= 3 && columns[1] == "200")
                latencies.push_back(columns[2].toDouble() / 1e6);
        }
    }
    percentiles(run, std::move(latencies));
    return run;
}

// An sdns:// stamp of a DoH server: protocol 2, no properties claimed, the address to connect
// to, no certificate hashes (the chain is checked against the trusted roots), the host name
// for TLS and the path.
QByteArray dohStamp(const QByteArray& address, const QByteArray& host, const QByteArray& path)
{
    QByteArray raw(1, char(0x02));
    raw += QByteArray(8, '\0');
    const auto lengthPrefixed = [&raw](const QByteArray& s) { raw += char(s.size()) + s; };
    lengthPrefixed(address);
    raw += char(0); // the empty set of hashes
    lengthPrefixed(host);
    lengthPrefixed(path);
    return "sdns://" + raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// dnscrypt-proxy's program, fetched on the first run; empty (and why on stderr) without it.
QString fetchDnscryptProxy()
{
    QProcess fetch;
    fetch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fetch.start(QStringLiteral(QUELMO_FETCH_DNSCRYPT_PROXY), {QStringLiteral(QUELMO_DNSCRYPT_PROXY_DIR)});
    if (!fetch.waitForFinished(300000) || fetch.exitStatus() != QProcess::NormalExit || fetch.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(fetch.readAllStandardOutput()).trimmed();
}

// dnscrypt-proxy as a plain forwarder of one static DoH server: no cache, no lists to fetch,
// no probes of outside addresses; it trusts the test CA through SSL_CERT_FILE.
QString startDnscryptProxy(QProcess& process, const QString& programPath, const QString& directory, quint16 port,
                           quint16 dohPort, quint16 bootstrapPort, const QString& caFile)
{
    const QString stamp = QString::fromLatin1(dohStamp(QByteArray("127.0.0.1:") + QByteArray::number(dohPort),
                                                       QByteArray("localhost:") + QByteArray::number(dohPort), "/dns-query"));
    QFile config(QDir(directory).filePath(QStringLiteral("dnscrypt-proxy.toml")));
    if (!config.open(QIODevice::WriteOnly))
        return config.errorString();
    config.write(QStringLiteral("listen_addresses = ['127.0.0.1:%1']\n"
                                "server_names = ['local']\n"
                                "ipv4_servers = true\nipv6_servers = false\n"
                                "dnscrypt_servers = false\ndoh_servers = true\nodoh_servers = false\n"
                                "require_dnssec = false\nrequire_nolog = false\nrequire_nofilter = false\n"
                                "http3 = false\n"
                                "bootstrap_resolvers = ['127.0.0.1:%2']\nignore_system_dns = true\n"
                                "netprobe_timeout = 0\n"
                                "block_ipv6 = false\nblock_unqualified = false\nblock_undelegated = false\n"
                                "cache = false\n"
                                "[static]\n  [static.'local']\n  stamp = '%3'\n")
                     .arg(port)
                     .arg(bootstrapPort)
                     .arg(stamp)
                     .toUtf8());
    config.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSL_CERT_FILE"), caFile);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(directory);
    process.setStandardOutputFile(QDir(directory).filePath(QStringLiteral("dnscrypt-proxy.log")));
    process.setStandardErrorFile(QDir(directory).filePath(QStringLiteral("dnscrypt-proxy.log")), QIODevice::Append);
    process.start(programPath, {QStringLiteral("-config"), config.fileName()});
    if (!process.waitForStarted())
        return process.errorString();
    return {};
}

bool waitForAnswer(quint16 port)
{
    for (int i = 0; i < 100; ++i) {
        if (QCoro::waitFor(kdig(port, QStringLiteral("ready.bench.test"), QStringLiteral("A"), 1)).status == QLatin1String("NOERROR"))
            return true;
        QThread::msleep(100);
    }
    return false;
}

void print(const char* what, const Run& r)
{
    std::printf("  %-34s %9.0f qps  p50 %6.3f ms  p90 %6.3f ms  p99 %6.3f ms  lost %.2f%%\n", what, r.qps, r.p50, r.p90, r.p99,
                r.lost);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values.size() % 2 ? values[values.size() / 2]
                                                   : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

// Field by field: the median run of each figure.
Run median(const std::vector<Run>& runs)
{
    const auto of = [&runs](double Run::*field) {
        std::vector<double> values;
        for (const Run& r : runs)
            values.push_back(r.*field);
        return median(values);
    };
    return {of(&Run::qps), of(&Run::lost), of(&Run::p50), of(&Run::p90), of(&Run::p99), of(&Run::cpuPerQuery), of(&Run::allocations)};
}

QString cpu(const Run& r)
{
    return (r.cpuPerQuery < 0 ? QStringLiteral("–") : QStringLiteral("%1 µs").arg(r.cpuPerQuery, 0, 'f', 0)).rightJustified(9);
}

void printMisses(const char* what, const std::optional<Run>& paced, const std::optional<Run>& maximum)
{
    if (!paced || !maximum) {
        std::printf("  %-30s | not measured\n", what);
        return;
    }
    std::printf("  %-30s | %6.0f %6.2f%% %7.3f %7.3f %9s | %6.0f %6.2f%% %7.3f %7.3f %9s\n", what, paced->qps, paced->lost, paced->p50,
                paced->p99, qPrintable(cpu(*paced)), maximum->qps, maximum->lost, maximum->p50, maximum->p99,
                qPrintable(cpu(*maximum)));
}

// The repetitions of one forwarder or of the floor: at the fixed rate, then at the maximum.
struct Peer {
    const char* name;
    std::vector<Run> paced;
    std::vector<Run> maximum;
    std::optional<Run> pacedMedian() const { return paced.empty() ? std::nullopt : std::optional(median(paced)); }
    std::optional<Run> maximumMedian() const { return maximum.empty() ? std::nullopt : std::optional(median(maximum)); }
};

// CPU per answered query of this build's runs and another's, run by run in turn: medians, the
// spread, and how often this build's was at most the other's.
void printPairs(const char* what, const std::vector<Run>& ours, const std::vector<Run>& theirs)
{
    const auto cpuOf = [](const std::vector<Run>& runs) {
        std::vector<double> values;
        for (const Run& r : runs)
            values.push_back(r.cpuPerQuery);
        std::sort(values.begin(), values.end());
        return values;
    };
    const std::vector<double> a = cpuOf(ours);
    const std::vector<double> b = cpuOf(theirs);
    if (a.empty() || b.empty())
        return;
    int cheaper = 0;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        cheaper += ours[i].cpuPerQuery <= theirs[i].cpuPerQuery;
    std::printf("    %-16s this build %6.1f µs (%.1f–%.1f), against %6.1f µs (%.1f–%.1f): %.2f×, at most theirs in %d of %zu pairs\n", what,
                median(a), a.front(), a.back(), median(b), b.front(), b.back(), median(a) / median(b), cheaper,
                std::min(ours.size(), theirs.size()));
}

// One proxy of the shares' measurement: this build's or another's.
struct Contender {
    QString program;
    QString directory;
    quint16 port = 0;
    QString allocations; // where it counts its heap allocations
    QProcess process;
    std::vector<Run> paced;
    std::vector<Run> hundred;
    std::vector<Run> twoHundred;
};

// This build's runs, and each other's beside them.
void printShare(const char* what, const std::vector<std::unique_ptr<Contender>>& contenders, std::vector<Run> Contender::*of)
{
    const std::vector<Run>& runs = (*contenders.front()).*of;
    const Run ours = median(runs);
    std::printf("  %-26s | %8.0f qps %6.1f µs %6.1f allocations", what, ours.qps, ours.cpuPerQuery, ours.allocations);
    for (size_t c = 1; c < contenders.size(); ++c) {
        const std::vector<Run>& against = (*contenders[c]).*of;
        const Run theirs = median(against);
        int cheaper = 0;
        for (size_t i = 0; i < runs.size() && i < against.size(); ++i)
            cheaper += runs[i].cpuPerQuery <= against[i].cpuPerQuery;
        std::printf(" | against %zu: %8.0f qps %6.1f µs %6.1f allocations | CPU %.2f×, at most theirs in %d of %zu pairs", c, theirs.qps,
                    theirs.cpuPerQuery, theirs.allocations, ours.cpuPerQuery / theirs.cpuPerQuery, cheaper, runs.size());
    }
    std::printf("\n");
}

// What sharing queries out among askers costs: each contender in turn on core 0, every name new.
int measureShares(const QStringList& programs, const QString& directory, const QString& caFile, const QString& settings, int seconds,
                  int repeat)
{
    std::vector<std::unique_ptr<Contender>> contenders;
    for (const QString& path : programs) {
        auto contender = std::make_unique<Contender>();
        contender->program = path;
        contender->directory = QDir(directory).filePath(QStringLiteral("proxy%1").arg(contenders.size()));
        QDir().mkpath(contender->directory);
        contender->port = freeUdpPort();
        contender->allocations = QDir(contender->directory).filePath(QStringLiteral("allocations"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUELMO_ALLOC_COUNT));
        environment.insert(QStringLiteral("QUELMO_BENCH_ALLOCATIONS"), contender->allocations);
        contender->process.setProcessEnvironment(environment);
        pinAtStart(contender->process, 0);
        // A state folder of its own: its one-copy lock is not the machine's, nor the other contender's.
        const QString own = settings + QStringLiteral("providerStateDir=%1\n").arg(contender->directory);
        if (!startProxy(contender->process, contender->directory, QStringLiteral("bench"), contender->port, caFile, own, path)
            || !waitForAnswer(contender->port))
            return fail(program, QStringLiteral("%1 did not answer").arg(path));
        contenders.push_back(std::move(contender));
    }
    std::printf("What sharing queries out costs, %d s per run, %d runs each, in turn on core 0: this build (%s)\n", seconds, repeat,
                qPrintable(programs.first()));
    for (qsizetype c = 1; c < programs.size(); ++c)
        std::printf("  against %lld: %s\n", qlonglong(c), qPrintable(programs.at(c)));
    std::fflush(stdout);
    const QString names = QDir(directory).filePath(QStringLiteral("shares.txt"));
    for (int r = 0; r < repeat; ++r) {
        for (size_t c = 0; c < contenders.size(); ++c) {
            Contender& contender = *contenders[c];
            const qint64 pid = contender.process.processId();
            const QString tag = QStringLiteral("s%1c%2").arg(r).arg(c);
            contender.paced.push_back(measureMisses(contender.port, pid, writeQueries(names, tag + QStringLiteral("p"), missRate * (seconds + 1)),
                                                    seconds, missRate, outstanding, contender.allocations));
            contender.hundred.push_back(measureMisses(contender.port, pid, writeQueries(names, tag + QStringLiteral("h"), 100000 * seconds),
                                                      seconds, 0, 100, contender.allocations));
            contender.twoHundred.push_back(measureMisses(contender.port, pid, writeQueries(names, tag + QStringLiteral("t"), 100000 * seconds),
                                                         seconds, 0, 200, contender.allocations));
        }
    }
    std::printf("cache misses (medians; CPU and allocations per answered query):\n");
    printShare("at 1000 qps", contenders, &Contender::paced);
    printShare("100 outstanding", contenders, &Contender::hundred);
    printShare("200 outstanding", contenders, &Contender::twoHundred);
    std::fflush(stdout);

    // One asker's names that are never answered: the first take every slot, the rest are refused.
    std::printf("one asker's names never answered (CPU per refused query, every slot taken):\n");
    for (const int rate : {1000, 14000, 50000}) {
        for (size_t c = 0; c < contenders.size(); ++c) {
            Contender& contender = *contenders[c];
            const QString file = writeQueries(names, QStringLiteral("n%1c%2x").arg(rate).arg(c), rate * seconds, "never.bench.test");
            const double before = cpuSeconds(contender.process.processId());
            const QByteArray out = load(QStringLiteral("dnsperf"), {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                                                    QString::number(contender.port), QStringLiteral("-d"), file, QStringLiteral("-n"),
                                                                    QStringLiteral("1"), QStringLiteral("-l"), QString::number(seconds),
                                                                    QStringLiteral("-Q"), QString::number(rate), QStringLiteral("-q"),
                                                                    QStringLiteral("20000"), QStringLiteral("-t"), QStringLiteral("1")});
            const double cpu = cpuSeconds(contender.process.processId()) - before;
            const double sent = number(out, QStringLiteral("Queries sent:\\s+(\\d+)"));
            const double refused = number(out, QStringLiteral("SERVFAIL (\\d+)"));
            const QByteArray who = c == 0 ? QByteArray("this build") : "against " + QByteArray::number(qulonglong(c));
            std::printf("  %6d a second, %-12s | sent %8.0f, refused %8.0f | %6.2f µs CPU per refused query, proxy at %3.0f %% of a core\n", rate,
                        who.constData(), sent, refused, refused > 0 ? cpu * 1e6 / refused : 0.0, 100 * cpu / seconds);
            std::fflush(stdout);
        }
    }
    QFile::remove(names);
    for (auto& contender : contenders) {
        contender->process.terminate();
        contender->process.waitForFinished(20000);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The DNS proxy against dnscrypt-proxy, direct DoH and dnsdist."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("seconds"), QStringLiteral("Seconds per run (10)."));
    const QCommandLineOption repeatOption(QStringLiteral("repeat"), QStringLiteral("Runs of the miss measurements, their medians shown (3)."),
                                          QStringLiteral("N"), QStringLiteral("3"));
    parser.addOption(repeatOption);
    const QCommandLineOption sharesOption(QStringLiteral("shares"), QStringLiteral("Only what sharing queries out among askers costs."));
    parser.addOption(sharesOption);
    const QCommandLineOption againstOption(QStringLiteral("against"),
                                           QStringLiteral("Another build's proxy, measured in turn (with --shares, may be given more than once)."),
                                           QStringLiteral("PROGRAM"));
    parser.addOption(againstOption);
    parser.process(app);
    const QStringList positional = parser.positionalArguments();
    const int seconds = positional.isEmpty() ? 10 : std::max(2, positional.first().toInt());
    const int repeat = std::max(1, parser.value(repeatOption).toInt());

    QTemporaryDir dir;
    TestCertificates certs;
    if (const QString e = TestCertificates::make(dir.path(), &certs); !e.isEmpty())
        return fail(program, e);

    // The backend every query ends at (an address for every A question, NXDOMAIN for the rest),
    // and dnsdist in front of it with its packet cache, on plain UDP and on DoH. DoH queries skip the cache: every one of them reaches the backend.
    const quint16 authPort = freeTcpPort();
    const quint16 udpPort = freeTcpPort();
    const quint16 dohPort = freeTcpPort();
    Dnsdist auth;
    if (const QString e = auth.start(QStringLiteral("addLocal(\"127.0.0.1:%1\")\n"
                                                    "addAction(QTypeRule(DNSQType.A), SpoofAction({\"192.0.2.10\"}, {ttl=3600}))\n"
                                                    "addAction(AllRule(), RCodeAction(DNSRCode.NXDOMAIN))\n")
                                         .arg(authPort),
                                     authPort);
        !e.isEmpty())
        return fail(program, e);
    // Names in never.bench.test go to a server that never reads, as names whose own servers are dead.
    const quint16 neverPort = freeUdpPort();
    const int never = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in neverAddress{};
    neverAddress.sin_family = AF_INET;
    neverAddress.sin_port = htons(neverPort);
    neverAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (never < 0 || ::bind(never, reinterpret_cast<const sockaddr*>(&neverAddress), sizeof neverAddress) != 0)
        return fail(program, QStringLiteral("cannot bind the server that never answers"));
    Dnsdist front;
    if (const QString e = front.start(QStringLiteral("addLocal(\"127.0.0.1:%1\")\n").arg(udpPort) + Dnsdist::dohLocal(dohPort, certs)
                                          + QStringLiteral("newServer({address=\"127.0.0.1:%1\"})\n"
                                                           "getPool(\"\"):setCache(newPacketCache(1000000, {maxTTL=86400}))\n"
                                                           "addAction(DSTPortRule(%2), SetSkipCacheAction())\n"
                                                           "setUDPTimeout(30)\n"
                                                           "newServer({address=\"127.0.0.1:%3\", pool=\"never\"}):setUp()\n"
                                                           "local never = newSuffixMatchNode()\n"
                                                           "never:add(\"never.bench.test\")\n"
                                                           "addAction(SuffixMatchNodeRule(never), PoolAction(\"never\"))\n")
                                                .arg(authPort)
                                                .arg(dohPort)
                                                .arg(neverPort),
                                      udpPort);
        !e.isEmpty())
        return fail(program, e);

    const QString doh = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(dohPort);
    const QString settings = QStringLiteral("filteringResolverBaseURL=%1/\npublicResolverURL=%1\npublicResolverIPURL=%1\nflushTool=true\n").arg(doh);
    if (parser.isSet(sharesOption)) {
        pin(front.processId(), 1);
        pin(auth.processId(), 2);
        QStringList programs{QStringLiteral(QUELMO_DNSPROXY_BUILT)};
        programs << parser.values(againstOption);
        return measureShares(programs, dir.path(), certs.caFile, settings, seconds, repeat);
    }

    // The proxy as it runs, started and configured as the service would be.
    const quint16 proxyPort = freeUdpPort();
    QProcess proxy;
    pinAtStart(proxy, 0);
    if (!startProxy(proxy, dir.path(), QStringLiteral("bench"), proxyPort, certs.caFile, settings)
        || !waitForAnswer(proxyPort))
        return fail(program, QStringLiteral("the proxy did not answer"));

    // Another build's proxy, measured in turn with this one on the same core; a state folder of its
    // own, so its one-copy lock is not this one's.
    QProcess againstProxy;
    const quint16 againstPort = freeUdpPort();
    const QString against = parser.value(againstOption);
    if (!against.isEmpty()) {
        const QString own = dir.filePath(QStringLiteral("against"));
        QDir().mkpath(own);
        pinAtStart(againstProxy, 0);
        if (!startProxy(againstProxy, own, QStringLiteral("bench"), againstPort, certs.caFile,
                        settings + QStringLiteral("providerStateDir=%1\n").arg(own), against)
            || !waitForAnswer(againstPort))
            return fail(program, QStringLiteral("%1 did not answer").arg(against));
    }

    const QString dnscryptProgram = fetchDnscryptProxy();
    QProcess dnscrypt;
    pinAtStart(dnscrypt, 0);
    const quint16 dnscryptPort = freeUdpPort();
    if (dnscryptProgram.isEmpty()) {
        std::fprintf(stderr, "%s: dnscrypt-proxy could not be fetched (see above): measuring without it\n", program);
    } else if (const QString e = startDnscryptProxy(dnscrypt, dnscryptProgram, dir.path(), dnscryptPort, dohPort, udpPort, certs.caFile);
               !e.isEmpty() || !waitForAnswer(dnscryptPort)) {
        std::fprintf(stderr, "%s: dnscrypt-proxy did not answer (%s; its log is below): measuring without it\n", program, qPrintable(e));
        QFile log(dir.filePath(QStringLiteral("dnscrypt-proxy.log")));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "%s\n", log.readAll().constData());
        dnscrypt.kill();
        dnscrypt.waitForFinished();
    }
    const bool withDnscrypt = dnscrypt.state() == QProcess::Running;

    const qint64 startRss = procKiB(proxy.processId(), "VmRSS:");
    pin(front.processId(), 1);
    pin(auth.processId(), 2);

    // 400 names fit the proxy's 500 answers: after one pass every query is a hit on both.
    const QString hits = writeQueries(dir.filePath(QStringLiteral("hits.txt")), QStringLiteral("h"), 400);
    measureHits(proxyPort, hits, 2, 1000, false);
    measureHits(udpPort, hits, 2, 1000, false);

    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    loadAverage.open(QIODevice::ReadOnly);
    const int minutes = (2 * (seconds + std::max(2, seconds / 2)) + repeat * (against.isEmpty() ? 6 : 8) * seconds + 59) / 60;
    std::printf("DNS proxy vs dnsdist 1.7, dnscrypt-proxy and direct DoH, each server on one core, %d s per run, "
                "misses %d times (about %d min; load average %s)\n",
                seconds, repeat, minutes, loadAverage.readAll().split(' ').first().constData());
    std::fflush(stdout);
    std::printf("cache hits (400 names, all cached):\n");
    const Run proxyHits = measureHits(proxyPort, hits, seconds, 10000);
    const Run dnsdistHits = measureHits(udpPort, hits, seconds, 10000);
    // What a forwarder on loopback costs in itself: the UDP round trip to the proxy, answered
    // from its cache, at the misses' rate.
    const Run hop = measurePaced(proxyPort, hits, seconds, missRate);
    print("proxy answer cache", proxyHits);
    print("dnsdist packet cache", dnsdistHits);
    std::printf("  ratio proxy/dnsdist: %.2f\n", dnsdistHits.qps > 0 ? proxyHits.qps / dnsdistHits.qps : 0);
    std::fflush(stdout);

    // Each run asks names no run asked before, so neither the forwarders nor dnsdist hold them.
    Peer direct{"direct DoH (floor)"};
    Peer dnscryptProxy{"dnscrypt-proxy"};
    Peer quelmoProxy{"quelmo-dnsproxy"};
    Peer againstPeer{"quelmo-dnsproxy, --against"};
    const QString body = dir.filePath(QStringLiteral("query.bin"));
    QFile bodyFile(body);
    bodyFile.open(QIODevice::WriteOnly);
    bodyFile.write(query(0, "floor.bench.test"));
    bodyFile.close();
    const QString names = dir.filePath(QStringLiteral("misses.txt"));
    const QString h2log = dir.filePath(QStringLiteral("h2load.log"));
    for (int r = 0; r < repeat; ++r) {
        for (const int rate : {missRate, 0}) {
            const int count = rate > 0 ? rate * (seconds + 1) : 100000 * seconds;
            const QString tag = QStringLiteral("r%1%2").arg(r).arg(rate > 0 ? QLatin1String("p") : QLatin1String("m"));
            const auto into = [rate](Peer& peer) -> std::vector<Run>& { return rate > 0 ? peer.paced : peer.maximum; };
            into(direct).push_back(measureDirect(dohPort, body, h2log, seconds, rate));
            if (withDnscrypt)
                into(dnscryptProxy).push_back(
                    measureMisses(dnscryptPort, dnscrypt.processId(), writeQueries(names, tag + QStringLiteral("d"), count), seconds, rate));
            const auto ours = [&] {
                into(quelmoProxy).push_back(
                    measureMisses(proxyPort, proxy.processId(), writeQueries(names, tag + QStringLiteral("q"), count), seconds, rate));
            };
            if (against.isEmpty()) {
                ours();
                continue;
            }
            // Turn about, so a drift of the machine's load weighs on neither alone.
            const auto theirs = [&] {
                into(againstPeer).push_back(measureMisses(againstPort, againstProxy.processId(),
                                                          writeQueries(names, tag + QStringLiteral("a"), count), seconds, rate));
            };
            if (r % 2 == 0) {
                ours();
                theirs();
            } else {
                theirs();
                ours();
            }
        }
    }
    QFile::remove(names);

    std::printf("cache misses, every name new (%s):\n",
                repeat == 1 ? "one run" : qPrintable(QStringLiteral("medians of %1 runs").arg(repeat)));
    std::printf("  %-30s | %-40s | %s\n", "", "at 1000 qps", "at the maximum");
    std::printf("  %-30s | %6s %7s %7s %7s %9s | %6s %7s %7s %7s %9s\n", "", "qps", "lost", "p50 ms", "p99 ms", "CPU/query", "qps",
                "lost", "p50 ms", "p99 ms", "CPU/query");
    printMisses(direct.name, direct.pacedMedian(), direct.maximumMedian());
    printMisses(dnscryptProxy.name, dnscryptProxy.pacedMedian(), dnscryptProxy.maximumMedian());
    printMisses(quelmoProxy.name, quelmoProxy.pacedMedian(), quelmoProxy.maximumMedian());
    if (!against.isEmpty()) {
        printMisses(againstPeer.name, againstPeer.pacedMedian(), againstPeer.maximumMedian());
        std::printf("  this build against %s, CPU per miss:\n", qPrintable(against));
        printPairs("at 1000 qps", quelmoProxy.paced, againstPeer.paced);
        printPairs(qPrintable(QStringLiteral("%1 outstanding").arg(outstanding)), quelmoProxy.maximum, againstPeer.maximum);
    }

    const Run proxyPaced = *quelmoProxy.pacedMedian();
    const Run proxyMax = *quelmoProxy.maximumMedian();
    const Run directPaced = *direct.pacedMedian();
    const Run directMax = *direct.maximumMedian();
    if (withDnscrypt) {
        const Run peerPaced = *dnscryptProxy.pacedMedian();
        const Run peerMax = *dnscryptProxy.maximumMedian();
        std::printf("  CPU per miss, proxy / dnscrypt-proxy: %.2f at 1000 qps, %.2f at the maximum\n",
                    proxyPaced.cpuPerQuery / peerPaced.cpuPerQuery, proxyMax.cpuPerQuery / peerMax.cpuPerQuery);
    }
    std::printf("  p50, proxy minus direct DoH: %+.3f ms at 1000 qps, %+.3f ms at the maximum\n", proxyPaced.p50 - directPaced.p50,
                proxyMax.p50 - directMax.p50);
    std::printf("  of which the UDP round trip to a forwarder on loopback (a cached answer at 1000 qps, p50): %.3f ms; "
                "the proxy's miss beyond it: %+.3f ms\n",
                hop.p50, proxyPaced.p50 - directPaced.p50 - hop.p50);

    std::printf("goals for a miss:\n");
    if (withDnscrypt) {
        const double peerCpu = dnscryptProxy.pacedMedian()->cpuPerQuery;
        if (proxyPaced.cpuPerQuery <= peerCpu)
            std::printf("  CPU at most dnscrypt-proxy's: met (%.0f µs vs %.0f µs)\n", proxyPaced.cpuPerQuery, peerCpu);
        else
            std::printf("  CPU at most dnscrypt-proxy's: NOT met, %.0f µs vs %.0f µs: %.0f µs (%.0f %%) to cut\n", proxyPaced.cpuPerQuery,
                        peerCpu, proxyPaced.cpuPerQuery - peerCpu, 100 * (proxyPaced.cpuPerQuery - peerCpu) / proxyPaced.cpuPerQuery);
    } else {
        std::printf("  CPU at most dnscrypt-proxy's: not judged, dnscrypt-proxy did not run\n");
    }
    const double above = proxyPaced.p50 - directPaced.p50;
    if (above <= 0.1)
        std::printf("  p50 at most 0.1 ms above direct DoH at 1000 qps: met (%+.3f ms)\n", above);
    else
        std::printf("  p50 at most 0.1 ms above direct DoH at 1000 qps: NOT met, %+.3f ms: %.3f ms to cut; without the UDP round "
                    "trip to a forwarder on loopback, which the floor does not make: %+.3f ms, %s\n",
                    above, above - 0.1, above - hop.p50, above - hop.p50 <= 0.1 ? "met" : "NOT met");
    if (proxyMax.p50 <= directMax.p50)
        std::printf("  p50 at saturation at most the upstream's own: met (%.3f ms vs %.3f ms)\n", proxyMax.p50, directMax.p50);
    else
        std::printf("  p50 at saturation at most the upstream's own: NOT met, %.3f ms vs %.3f ms: %.3f ms (%.1f %%) to cut\n", proxyMax.p50,
                    directMax.p50, proxyMax.p50 - directMax.p50, 100 * (proxyMax.p50 - directMax.p50) / directMax.p50);

    const auto mb = [&](const char* field) { return double(procKiB(proxy.processId(), field)) / 1024; };
    std::printf("proxy memory: RSS %.1f MB after start; with a full cache %.1f MB right after the load (peak %.1f MB)",
                double(startRss) / 1024, mb("VmRSS:"), mb("VmHWM:"));
    QThread::sleep(3);
    QCoreApplication::processEvents();
    std::printf(", %.1f MB once idle: %.1f MB anonymous, %.1f MB pages of shared libraries (proportional share %.1f MB)\n",
                mb("VmRSS:"), mb("RssAnon:"), mb("RssFile:"), double(procKiB(proxy.processId(), "Pss:", "smaps_rollup")) / 1024);
    const auto anonymous = [](qint64 pid) { return double(procKiB(pid, "RssAnon:")) / 1024; };
    std::printf("private (anonymous) memory once idle: proxy %.1f MB, dnscrypt-proxy %s, dnsdist in front %.1f MB\n",
                anonymous(proxy.processId()),
                withDnscrypt ? qPrintable(QStringLiteral("%1 MB").arg(anonymous(dnscrypt.processId()), 0, 'f', 1)) : "not run",
                anonymous(front.processId()));
    std::printf("goals for hits: hits >= dnsdist %s, p99 < 1 ms %s, RSS < 20 MB %s\n",
                proxyHits.qps >= dnsdistHits.qps ? "met" : "NOT met", proxyHits.p99 < 1.0 ? "met" : "NOT met",
                procKiB(proxy.processId(), "VmRSS:") < 20 * 1024 ? "met" : "NOT met");

    if (withDnscrypt) {
        dnscrypt.terminate();
        dnscrypt.waitForFinished(5000);
    }
    if (!against.isEmpty()) {
        againstProxy.terminate();
        againstProxy.waitForFinished(20000);
    }
    proxy.terminate();
    proxy.waitForFinished(20000);
    // Network changes on the machine make the proxy renew its connections mid-run.
    QFile log(dir.filePath(QStringLiteral("proxy.log")));
    log.open(QIODevice::ReadOnly);
    const QByteArray lines = log.readAll();
    std::printf("network path changes seen by the proxy during the run: %lld\n",
                static_cast<long long>(lines.count("Network interface changed") + lines.count("Network restored") + lines.count("Network lost")));
    return 0;
}
