// Measures the DNS proxy against dnsdist on the same machine in one run:
//   - cache hits: dnsperf against the proxy (its answer cache) and against dnsdist's packet
//     cache, each server pinned to one core;
//   - cache misses: every name new, the proxy asking dnsdist over DoH, against dnsdist asking
//     its backend over UDP;
//   - latency percentiles at a fixed moderate rate, and the proxy's memory with a full cache.
#include "DnsPeers.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

using namespace quelmo;
using namespace quelmo::testing;

namespace {

struct Run {
    double qps = 0;
    double lost = 0;    // per cent
    double p50 = 0;     // ms
    double p90 = 0;     // ms
    double p99 = 0;     // ms
};

void pin(qint64 pid, int cpu)
{
    QProcess taskset;
    taskset.start(QStringLiteral("taskset"), {QStringLiteral("-a"), QStringLiteral("-cp"), QString::number(cpu), QString::number(pid)});
    taskset.waitForFinished();
}

QString writeQueries(const QString& path, const QString& prefix, int count)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    for (int i = 0; i < count; ++i)
        f.write(QStringLiteral("%1%2.bench.test A\n").arg(prefix).arg(i).toLatin1());
    return path;
}

QByteArray dnsperf(quint16 port, const QString& file, const QStringList& extra)
{
    QProcess p;
    // dnsperf gets the cores the servers are not pinned to.
    QStringList args{QStringLiteral("-c"), QStringLiteral("2-%1").arg(std::max(2, QThread::idealThreadCount() - 1)),
                     QStringLiteral("dnsperf"), QStringLiteral("-s"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("-p"), QString::number(port), QStringLiteral("-d"), file, QStringLiteral("-t"), QStringLiteral("2")};
    p.start(QStringLiteral("taskset"), args + extra);
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

double number(const QByteArray& output, const char* label)
{
    const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s+([0-9.]+)"));
    return re.match(QString::fromLatin1(output)).captured(1).toDouble();
}

// Throughput with many queries outstanding; latency percentiles from a second run at a fixed
// rate, where they mean what a user sees under load.
Run measure(quint16 port, const QString& file, int seconds, int rate, bool loop = true)
{
    Run run;
    QStringList load{QStringLiteral("-l"), QString::number(seconds), QStringLiteral("-c"), QStringLiteral("4"),
                     QStringLiteral("-T"), QStringLiteral("2"), QStringLiteral("-q"), QStringLiteral("200")};
    if (!loop)
        load << QStringLiteral("-n") << QStringLiteral("1");
    const QByteArray out = dnsperf(port, file, load);
    run.qps = number(out, "Queries per second");
    const QRegularExpression lost(QStringLiteral("Queries lost:\\s+\\d+ \\(([0-9.]+)%\\)"));
    run.lost = lost.match(QString::fromLatin1(out)).captured(1).toDouble();

    const QByteArray verbose = dnsperf(port, file, {QStringLiteral("-l"), QString::number(std::max(2, seconds / 2)),
                                                    QStringLiteral("-Q"), QString::number(rate), QStringLiteral("-v")});
    QList<double> latencies;
    for (const QByteArray& line : verbose.split('\n')) {
        if (line.startsWith("> "))
            latencies << line.mid(line.lastIndexOf(' ') + 1).toDouble() * 1000;
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.isEmpty()) {
        run.p50 = latencies[latencies.size() / 2];
        run.p90 = latencies[latencies.size() * 9 / 10];
        run.p99 = latencies[std::min<qsizetype>(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return run;
}

qint64 memoryKiB(qint64 pid, const char* field, const char* file = "status")
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

void print(const char* what, const Run& r)
{
    std::printf("  %-34s %9.0f qps  p50 %6.3f ms  p90 %6.3f ms  p99 %6.3f ms  lost %.2f%%\n", what, r.qps, r.p50, r.p90, r.p99,
                r.lost);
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

int fail(const QString& what)
{
    std::fprintf(stderr, "bench_dnsproxy: %s\n", qPrintable(what));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    TestCertificates certs;
    if (const QString e = TestCertificates::make(dir.path(), &certs); !e.isEmpty())
        return fail(e);

    // The backend both caches ask on a miss, and dnsdist in front of it with its packet cache,
    // on plain UDP and on DoH.
    const quint16 authPort = freeTcpPort();
    const quint16 udpPort = freeTcpPort();
    const quint16 dohPort = freeTcpPort();
    Dnsdist auth;
    if (const QString e = auth.start(QStringLiteral("addLocal(\"127.0.0.1:%1\")\n"
                                                    "addAction(QTypeRule(DNSQType.A), SpoofAction({\"192.0.2.10\"}, {ttl=3600}))\n")
                                         .arg(authPort),
                                     authPort);
        !e.isEmpty())
        return fail(e);
    Dnsdist front;
    if (const QString e = front.start(QStringLiteral("addLocal(\"127.0.0.1:%1\")\n").arg(udpPort) + Dnsdist::dohLocal(dohPort, certs)
                                          + QStringLiteral("newServer({address=\"127.0.0.1:%1\"})\n"
                                                           "getPool(\"\"):setCache(newPacketCache(1000000, {maxTTL=86400}))\n")
                                                .arg(authPort),
                                      udpPort);
        !e.isEmpty())
        return fail(e);

    // The proxy as it runs, started and configured as the service would be.
    SharedDefaults(dir.filePath(QStringLiteral("shared.plist"))).setString(QStringLiteral("agh_client_id"), QStringLiteral("bench"));
    SystemConfigStore store(dir.filePath(QStringLiteral("system")));
    store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")});
    const quint16 proxyPort = freeUdpPort();
    const QString doh = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(dohPort);
    QFile config(dir.filePath(QStringLiteral("proxy.conf")));
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("filteringResolverBaseURL=%1/\npublicResolverURL=%1\npublicResolverIPURL=%1\n"
                                "listen=127.0.0.1:%2\nsharedDefaultsFile=%3\nsystemConfigDir=%4\ncaFile=%5\nflushTool=true\n")
                     .arg(doh)
                     .arg(proxyPort)
                     .arg(dir.filePath(QStringLiteral("shared.plist")), store.directory(), certs.caFile)
                     .toUtf8());
    config.close();
    QProcess proxy;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), dir.path());
    proxy.setProcessEnvironment(env);
    proxy.setStandardErrorFile(dir.filePath(QStringLiteral("proxy.log")));
    proxy.start(QStringLiteral(QUELMO_DNSPROXY_PROGRAM), {QStringLiteral("--config"), config.fileName()});
    if (!proxy.waitForStarted() || !waitForAnswer(proxyPort))
        return fail(QStringLiteral("the proxy did not answer"));

    const qint64 startRss = memoryKiB(proxy.processId(), "VmRSS:");
    pin(proxy.processId(), 0);
    pin(front.processId(), 1);
    pin(auth.processId(), std::max(2, QThread::idealThreadCount() - 1));

    // 400 names fit the proxy's 500 answers: after one pass every query is a hit on both.
    const QString hits = writeQueries(dir.filePath(QStringLiteral("hits.txt")), QStringLiteral("h"), 400);
    measure(proxyPort, hits, 2, 1000, false);
    measure(udpPort, hits, 2, 1000, false);

    QFile load(QStringLiteral("/proc/loadavg"));
    load.open(QIODevice::ReadOnly);
    std::printf("DNS proxy vs dnsdist 1.7, each server on one core, %d s per run (load average %s)\n", seconds,
                load.readAll().split(' ').first().constData());
    std::printf("cache hits (400 names, all cached):\n");
    const Run proxyHits = measure(proxyPort, hits, seconds, 10000);
    const Run dnsdistHits = measure(udpPort, hits, seconds, 10000);
    print("proxy answer cache", proxyHits);
    print("dnsdist packet cache", dnsdistHits);
    std::printf("  ratio proxy/dnsdist: %.2f\n", dnsdistHits.qps > 0 ? proxyHits.qps / dnsdistHits.qps : 0);

    std::printf("cache misses (every name new):\n");
    const Run proxyMisses = measure(proxyPort, writeQueries(dir.filePath(QStringLiteral("m1.txt")), QStringLiteral("m"), 400000),
                                    seconds, 1000);
    const Run dnsdistMisses = measure(udpPort, writeQueries(dir.filePath(QStringLiteral("m2.txt")), QStringLiteral("n"), 4000000),
                                      seconds, 1000);
    print("proxy over DoH to dnsdist", proxyMisses);
    print("dnsdist over UDP to its backend", dnsdistMisses);
    std::printf("  ratio proxy/dnsdist: %.2f\n", dnsdistMisses.qps > 0 ? proxyMisses.qps / dnsdistMisses.qps : 0);

    const auto mb = [&](const char* field) { return double(memoryKiB(proxy.processId(), field)) / 1024; };
    std::printf("proxy memory: RSS %.1f MB after start; with a full cache %.1f MB right after the load (peak %.1f MB)",
                double(startRss) / 1024, mb("VmRSS:"), mb("VmHWM:"));
    QThread::sleep(3);
    QCoreApplication::processEvents();
    std::printf(", %.1f MB once idle: %.1f MB anonymous, %.1f MB pages of shared libraries (proportional share %.1f MB)\n",
                mb("VmRSS:"), mb("RssAnon:"), mb("RssFile:"), double(memoryKiB(proxy.processId(), "Pss:", "smaps_rollup")) / 1024);
    std::printf("goals: hits >= dnsdist %s, p99 < 1 ms %s, RSS < 20 MB %s\n",
                proxyHits.qps >= dnsdistHits.qps ? "met" : "NOT met", proxyHits.p99 < 1.0 ? "met" : "NOT met",
                memoryKiB(proxy.processId(), "VmRSS:") < 20 * 1024 ? "met" : "NOT met");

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
