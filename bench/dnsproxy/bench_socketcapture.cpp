// The socket-layer capture's cost: nanoseconds per system call of an asker with and without the
// programs (sendto to a server on the network, a fresh socket's connect and send, and a sendto
// that is not DNS, which the programs only look at), against the nftables table alone; what other
// programs' traffic in the cgroup pays, which only the egress program sees (a TCP round trip and
// stream, a connected UDP round trip that is not DNS), and that program's own time per packet as
// the kernel counts it; then the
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
#include <bpf/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Two ends of a loopback connection of `type` (TCP or connected UDP), in this process's cgroup:
// what other programs' traffic pays for the capture's programs.
struct Pair {
    int a = -1;
    int b = -1;
    explicit Pair(int type)
    {
        const sockaddr_in any = address("127.0.0.1", 0);
        const int listener = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        const sockaddr_in there = address("127.0.0.1", portOf(listener));
        a = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (type == SOCK_STREAM) {
            ::listen(listener, 1);
            ::connect(a, reinterpret_cast<const sockaddr*>(&there), sizeof there);
            b = ::accept(listener, nullptr, nullptr);
            ::close(listener);
            const int on = 1;
            for (const int fd : {a, b})
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        } else {
            b = listener;
            ::connect(a, reinterpret_cast<const sockaddr*>(&there), sizeof there);
            const sockaddr_in back = address("127.0.0.1", portOf(a));
            ::connect(b, reinterpret_cast<const sockaddr*>(&back), sizeof back);
        }
    }
    ~Pair()
    {
        ::close(a);
        ::close(b);
    }
    // One small message each way.
    void pingPong() const
    {
        char byte = 'x';
        ::send(a, &byte, 1, 0);
        ::recv(b, &byte, 1, 0);
        ::send(b, &byte, 1, 0);
        ::recv(a, &byte, 1, 0);
    }
    // `size` bytes from one end to the other.
    void stream(std::vector<char>& buffer) const
    {
        ::send(a, buffer.data(), buffer.size(), 0);
        for (size_t got = 0; got < buffer.size();) {
            const ssize_t n = ::recv(b, buffer.data(), buffer.size() - got, 0);
            if (n <= 0)
                return;
            got += size_t(n);
        }
    }
};

// The time the kernel counts for the egress program attached to `cgroup` (run statistics on).
struct EgressClock {
    int fd = -1;
    explicit EgressClock(const QString& cgroup)
    {
        const int folder = ::open(QFile::encodeName(cgroup).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        __u32 ids[4] = {};
        __u32 count = 4;
        if (folder >= 0 && bpf_prog_query(folder, BPF_CGROUP_INET_EGRESS, 0, nullptr, ids, &count) == 0 && count > 0)
            fd = bpf_prog_get_fd_by_id(ids[0]);
        if (folder >= 0)
            ::close(folder);
    }
    ~EgressClock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // ns spent and runs so far.
    std::pair<quint64, quint64> now() const
    {
        bpf_prog_info info{};
        __u32 length = sizeof info;
        if (fd < 0 || bpf_obj_get_info_by_fd(fd, &info, &length) != 0)
            return {0, 0};
        return {info.run_time_ns, info.run_cnt};
    }
};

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
    // Other programs' traffic, which only the egress program sees (per packet).
    const Pair tcp(SOCK_STREAM);
    const Pair udp(SOCK_DGRAM);
    std::vector<char> chunk(16384, 'x');
    Row rows[] = {{"sendto, DNS to a server on the link", {}, {}}, {"socket+connect+send+close, DNS", {}, {}},
                  {"sendto, not DNS (port 5353)", {}, {}}, {"TCP round trip of 1 byte, loopback", {}, {}},
                  {"TCP 16 KiB sent and read, loopback", {}, {}}, {"UDP round trip, connected, not DNS", {}, {}}};
    const auto measure = [&](std::vector<double> Row::*column) {
        (rows[0].*column).push_back(nsPerCall(calls, sinks, sendTo(dns)));
        (rows[1].*column).push_back(nsPerCall(calls / 4, sinks, connectAndSend));
        (rows[2].*column).push_back(nsPerCall(calls, sinks, sendTo(other)));
        (rows[3].*column).push_back(nsPerCall(std::max(500, calls / 4), sinks, [&] { tcp.pingPong(); }));
        (rows[4].*column).push_back(nsPerCall(std::max(500, calls / 10), sinks, [&] { tcp.stream(chunk); }));
        (rows[5].*column).push_back(nsPerCall(std::max(500, calls / 4), sinks, [&] { udp.pingPong(); }));
    };
    // Taken in turns, so a change of the machine's load meanwhile weighs on both alike.
    SocketCapture programs(cgroup);
    constexpr int turns = 9;
    for (int turn = 0; turn < turns; ++turn) {
        measure(&Row::table);
        if (const QString error = programs.attach(targets); !error.isEmpty())
            return fail(program, QStringLiteral("cannot attach the programs: %1").arg(error));
        measure(&Row::programs);
        programs.detach();
    }
    // The egress program's own time, as the kernel counts it while asked to (which costs a
    // little itself): ns per run and runs per call, for the traffic of other programs.
    struct Own {
        double nsPerRun = 0;
        double runsPerCall = 0;
    };
    std::vector<Own> own;
    if (const QString error = programs.attach(targets); !error.isEmpty())
        return fail(program, QStringLiteral("cannot attach the programs: %1").arg(error));
    {
        const int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
        const EgressClock egress(cgroup);
        const auto timed = [&](int count, const auto& call) {
            const auto [spentBefore, runsBefore] = egress.now();
            nsPerCall(count, sinks, call);
            const auto [spent, runs] = egress.now();
            own.push_back({runs > runsBefore ? double(spent - spentBefore) / double(runs - runsBefore) : 0,
                           double(runs - runsBefore) / (5.0 * count)});
        };
        timed(calls, sendTo(other));
        timed(std::max(500, calls / 4), [&] { tcp.pingPong(); });
        timed(std::max(500, calls / 10), [&] { tcp.stream(chunk); });
        timed(std::max(500, calls / 4), [&] { udp.pingPong(); });
        if (stats >= 0)
            ::close(stats);
    }
    programs.detach();
    table.remove();
    ::close(asker);

    std::printf("Socket-layer capture, ns per call (median of %d turns of 5 runs; %d calls, table: the nftables table alone;\n"
                "ratio: the median of each turn's programs/table)\n", turns, calls);
    std::printf("  %-40s %10s %10s %8s\n", "", "table", "programs", "ratio");
    for (const Row& row : rows) {
        std::vector<double> ratios;
        for (int turn = 0; turn < turns; ++turn)
            ratios.push_back(row.programs[turn] / row.table[turn]);
        std::printf("  %-40s %10.0f %10.0f %8.3f\n", row.what, median(row.table), median(row.programs), median(ratios));
    }
    std::printf("The egress program's own time (kernel run statistics), for traffic it only looks at\n");
    std::printf("  %-40s %10s %10s\n", "", "ns/run", "runs/call");
    for (size_t i = 0; i < own.size(); ++i)
        std::printf("  %-40s %10.0f %10.2f\n", rows[2 + i].what, own[i].nsPerRun, own[i].runsPerCall);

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
