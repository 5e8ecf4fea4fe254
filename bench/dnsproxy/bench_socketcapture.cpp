// The socket-layer capture's cost: nanoseconds per system call of an asker with and without the
// programs (sendto to a server on the network, a fresh socket's connect and send, and a sendto
// that is not DNS, which the programs only look at), against the nftables table alone; then the
// miss path's p50 through the running proxy, captured by the programs and by the table alone.
// Runs in a network namespace and a cgroup v2 folder of its own (root); the host's cgroups and
// rules are never touched.
//
//   build/bench/dnsproxy/bench_socketcapture [calls per run]
#include "DnsCapture.h"
#include "DnsPeers.h"
#include "ProxyBench.h"
#include "SocketCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace quelmo;
using quelmo::bench::fail;
using quelmo::bench::median;
using quelmo::testing::TestCertificates;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* program = "bench_socketcapture";
const char* const server = "10.9.0.2"; // on the namespace's only link, where nobody answers

sockaddr_in address(const char* ip, quint16 port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    return to;
}

// Sockets where the redirected queries land, read between timed batches so none is dropped for a
// full buffer (which would make sending cheaper).
struct Sinks {
    std::vector<int> fds;
    void drain()
    {
        char buffer[1500];
        for (const int fd : fds)
            while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
    }
    ~Sinks()
    {
        for (const int fd : fds)
            ::close(fd);
    }
};

int bound(const sockaddr_in& local)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    return fd;
}

quint16 portOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// ns per call of `call`, the median of 5 runs of `calls` (in batches of 500, drained between).
template <typename Call>
double nsPerCall(int calls, Sinks& sinks, Call call)
{
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        Clock::duration spent{};
        for (int done = 0; done < calls; done += 500) {
            const auto start = Clock::now();
            for (int i = 0; i < 500; ++i)
                call();
            spent += Clock::now() - start;
            sinks.drain();
        }
        runs.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()) / calls);
    }
    return median(runs);
}

// One look-up of a new name from a fresh socket to `server`, waited for: ms, or -1.
double missOnce(int serial)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address(server, 53);
    const QByteArray query = bench::query(quint16(serial), QStringLiteral("m%1.bench.quelmo.test").arg(serial).toLatin1());
    const auto start = Clock::now();
    ::sendto(fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd readable{fd, POLLIN, 0};
    double ms = -1;
    if (::poll(&readable, 1, 2000) > 0) {
        char reply[1500];
        if (::recv(fd, reply, sizeof reply, 0) > 0)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ::close(fd);
    return ms;
}

// The miss path's p50 through a proxy started with `cgroup` as its capture folder; -1 on failure.
double missP50(const QString& directory, const QString& cgroup, const TestCertificates& certs, int misses, QString* log)
{
    QDir().mkpath(directory);
    QProcess proxy;
    const QString state = directory + QStringLiteral("/state");
    if (!bench::startProxy(proxy, directory, QStringLiteral("bench"), 53, certs.caFile,
                           QStringLiteral("captureDns=yes\ncaptureCgroup=%1\nproviderStateDir=%2\nflushTool=true\n"
                                          "filteringResolverBaseURL=https://10.250.0.54/dns-query/\n"
                                          "publicResolverURL=https://10.250.0.54/dns-query/public\n"
                                          "publicResolverIPURL=https://10.250.0.54/dns-query/publicip\n")
                               .arg(cgroup, state)))
        return -1;
    // Serving: the state file says so once the check through the system resolver passed.
    bool serving = false;
    for (int i = 0; i < 300 && !serving; ++i) {
        QFile file(state + QStringLiteral("/dnsproxy.state"));
        serving = file.open(QIODevice::ReadOnly) && file.readAll().contains("\"serving\"");
        if (!serving)
            QThread::msleep(100);
    }
    std::vector<double> latencies;
    for (int i = 0; serving && i < misses; ++i) {
        if (const double ms = missOnce(i + 1); ms >= 0)
            latencies.push_back(ms);
    }
    proxy.terminate();
    proxy.waitForFinished(20000);
    QFile logFile(directory + QStringLiteral("/proxy.log"));
    if (logFile.open(QIODevice::ReadOnly))
        *log = QString::fromUtf8(logFile.readAll());
    if (latencies.size() < size_t(misses) * 9 / 10)
        return -1;
    std::sort(latencies.begin(), latencies.end());
    return bench::percentile(latencies, 50);
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::max(500, atoi(argv[1])) : 100000;
    // Before any thread: the bench and every program it starts live in the new namespaces.
    if (!bench::enterOwnNamespaces())
        return fail(program, QStringLiteral("needs root (network and mount namespaces of its own)"));
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Nobody answers on the link: the proxy's check and the bench's queries are captured.
    if (const QString error = bench::setUpNamespace(
            dir.filePath(QStringLiteral("resolv.conf")), "nameserver 10.9.0.2\n",
            QStringLiteral("ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && ip addr add 10.9.0.1/24 dev q0 && "
                           "ip link set q0 up && ip neigh add 10.9.0.2 lladdr 02:00:00:00:00:02 dev q0 nud permanent && "
                           "ip route add default dev q0 && ip addr add 10.250.0.54/32 dev lo"));
        !error.isEmpty())
        return fail(program, error);
    const QString mount = SocketCapture::cgroupV2Root();
    if (mount.isEmpty())
        return fail(program, QStringLiteral("no cgroup v2 mount"));
    const QString cgroup = mount + QStringLiteral("/quelmo-bench-%1").arg(::getpid());
    if (!QDir().mkdir(cgroup) || !bench::sh(QStringLiteral("echo %1 > %2/cgroup.procs").arg(::getpid()).arg(cgroup)))
        return fail(program, QStringLiteral("cannot make and join %1").arg(cgroup));
    const auto leaveCgroup = qScopeGuard([&] {
        bench::sh(QStringLiteral("echo %1 > %2/cgroup.procs").arg(::getpid()).arg(mount));
        QDir().rmdir(cgroup);
    });

    Sinks sinks;
    sinks.fds.push_back(bound(address("127.0.2.53", 53)));
    // The aliases, one per slot, as the proxy holds them.
    DnsCapture::Targets targets{{QHostAddress(QStringLiteral("127.0.2.53")), 53}, std::nullopt};
    for (quint16& port : targets.ipv4Aliases) {
        sinks.fds.push_back(bound(address("0.0.0.0", 0)));
        port = portOf(sinks.fds.back());
    }
    DnsCapture table(QStringLiteral("quelmo_bench"));
    table.setTargets(targets);
    if (const QString error = table.place(); !error.isEmpty())
        return fail(program, QStringLiteral("cannot place the table: %1").arg(error));

    const QByteArray query = bench::query(1, "www.quelmo.test");
    const int asker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in dns = address(server, 53);
    const sockaddr_in other = address(server, 5353);
    const auto sendTo = [&](const sockaddr_in& to) {
        return [&, to] { ::sendto(asker, query.constData(), size_t(query.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to); };
    };
    const auto connectAndSend = [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&dns), sizeof dns);
        ::send(fd, query.constData(), size_t(query.size()), 0);
        ::close(fd);
    };
    struct Row {
        const char* what;
        std::vector<double> table;
        std::vector<double> programs;
    };
    Row rows[] = {{"sendto, DNS to a server on the link", {}, {}}, {"socket+connect+send+close, DNS", {}, {}},
                  {"sendto, not DNS (port 5353)", {}, {}}};
    const auto measure = [&](std::vector<double> Row::*column) {
        (rows[0].*column).push_back(nsPerCall(calls, sinks, sendTo(dns)));
        (rows[1].*column).push_back(nsPerCall(calls / 4, sinks, connectAndSend));
        (rows[2].*column).push_back(nsPerCall(calls, sinks, sendTo(other)));
    };
    // Taken in turns, so a change of the machine's load meanwhile weighs on both alike.
    SocketCapture programs(cgroup);
    for (int turn = 0; turn < 3; ++turn) {
        measure(&Row::table);
        if (const QString error = programs.attach(targets); !error.isEmpty())
            return fail(program, QStringLiteral("cannot attach the programs: %1").arg(error));
        measure(&Row::programs);
        programs.detach();
    }
    table.remove();
    ::close(asker);

    std::printf("Socket-layer capture, ns per call (median of 3 turns of 5 runs; %d calls, table: the nftables table alone)\n", calls);
    std::printf("  %-40s %10s %10s\n", "", "table", "programs");
    for (const Row& row : rows)
        std::printf("  %-40s %10.0f %10.0f\n", row.what, median(row.table), median(row.programs));

    // The miss path through the running proxy: dnsdist as the filtering resolver (DoH).
    TestCertificates certs;
    if (const QString error = TestCertificates::make(dir.path(), &certs, QStringLiteral("IP:10.250.0.54")); !error.isEmpty())
        return fail(program, error);
    const QString dnsdistConfig = dir.filePath(QStringLiteral("dnsdist.conf"));
    QFile config(dnsdistConfig);
    if (!config.open(QIODevice::WriteOnly))
        return fail(program, QStringLiteral("cannot write the dnsdist config"));
    config.write(QStringLiteral("setSecurityPollSuffix(\"\")\nsetACL({\"0.0.0.0/0\", \"::/0\"})\nsetLocal(\"127.0.0.1:5300\")\n"
                                "addDOHLocal(\"10.250.0.54:443\", \"%1\", \"%2\", \"/dns-query\", { exactPathMatching = false })\n"
                                "addAction(AllRule(), SpoofAction({\"198.51.100.7\"}))\n")
                     .arg(certs.certFile, certs.keyFile)
                     .toUtf8());
    config.close();
    QProcess dnsdist;
    dnsdist.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dnsdist.setStandardOutputFile(QProcess::nullDevice());
    dnsdist.start(QStringLiteral("dnsdist"), {QStringLiteral("--supervised"), QStringLiteral("--disable-syslog"), QStringLiteral("-C"), dnsdistConfig});
    if (!dnsdist.waitForStarted())
        return fail(program, QStringLiteral("dnsdist did not start"));
    QThread::sleep(1);
    const int misses = 2000;
    QString log;
    const double byPrograms = missP50(dir.filePath(QStringLiteral("programs")), cgroup, certs, misses, &log);
    if (byPrograms < 0 || !log.contains(QLatin1String("at the socket layer")) || log.contains(QLatin1String("cannot be brought")))
        return fail(program, QStringLiteral("the proxy did not serve through its programs: %1").arg(log));
    const double byTable = missP50(dir.filePath(QStringLiteral("table")), dir.path(), certs, misses, &log);
    if (byTable < 0)
        return fail(program, QStringLiteral("the proxy did not serve through its table: %1").arg(log));
    dnsdist.terminate();
    dnsdist.waitForFinished();
    std::printf("Miss path through the proxy, p50 of %d sequential new names (ms)\n", misses);
    std::printf("  %-40s %10.3f\n  %-40s %10.3f\n", "captured by the table alone", byTable, "captured by the programs", byPrograms);
    return 0;
}
