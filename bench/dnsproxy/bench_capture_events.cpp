// The capturing proxy against other tools changing the ruleset (median of the runs):
// - how long after `nft flush ruleset` its table is whole again (it hears the kernel's news of
//   the change);
// - how long after another tool's redirect ahead of ours (a nat chain at priority -150 sending
//   udp/53 to its own resolver, which answers or stays silent) the state says "failed", and how
//   long after that tool's table goes it says "serving" again;
// - the proxy's CPU per change: another tool loading a file of 500 rules in one `nft -f` (into a
//   table of its own, and with `flush ruleset` first, as a firewall reload does), and one rule
//   added at a time on a host with 5,000 rules.
// Runs the built proxy as its unit does (--capture) in a network and mount namespace of its
// own (needs root); the host's rules and resolv.conf are never touched.
//
//   build/bench/dnsproxy/bench_capture_events [runs]
#include "DnsCapture.h"
#include "ProviderState.h"
#include "ProxyBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace quelmo;
using namespace quelmo::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* program = "bench_capture_events";

// The proxy's table as listed in this process (no nft process per poll); empty when absent.
QString captureTable()
{
    return DnsCapture().listed();
}

bool nftFile(const QString& path)
{
    return QProcess::execute(QStringLiteral("nft"), {QStringLiteral("-f"), path}) == 0;
}

// The kernel counts processor time in ticks (10 ms here): the mean of the runs says more than
// their median.
double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

bool writeText(const QString& path, const QByteArray& text)
{
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
}

// Another tool's resolver on 127.0.0.1:5399: answers every query with a refusal.
class OtherResolver {
public:
    OtherResolver()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5399);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        m_thread = std::thread([this] {
            char buffer[1500];
            pollfd readable{m_fd, POLLIN, 0};
            while (!m_stop) {
                if (::poll(&readable, 1, 100) <= 0)
                    continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const ssize_t size = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (size < 12)
                    continue;
                buffer[2] = char(buffer[2] | 0x80);
                buffer[3] = char((buffer[3] & 0xf0) | 5);
                ::sendto(m_fd, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~OtherResolver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // Before any thread: the whole bench and the proxy it starts live in the new namespaces.
    if (!enterOwnNamespaces())
        return fail(program, QStringLiteral("needs root (network and mount namespaces of its own)"));
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (const QString error = setUpCaptureMachine(dir.path()); !error.isEmpty())
        return fail(program, error);

    QProcess proxy;
    if (!startProxy(proxy, dir.path(), QStringLiteral("bench"), 53, QString(),
                    // The table's events are measured: the socket-layer programs get a folder that is no cgroup.
                    QStringLiteral("captureDns=yes\nproviderStateDir=%1\nflushTool=true\ncaptureCgroup=%1\n"
                                   "filteringResolverBaseURL=https://10.250.0.54/dns-query/\n").arg(dir.filePath(QStringLiteral("state")))))
        return fail(program, QStringLiteral("the proxy did not start"));
    const auto waitForTable = [](const QString& expected, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const QString now = captureTable();
            if (expected.isEmpty() ? !now.isEmpty() : now == expected)
                return true;
            QThread::usleep(2000);
        }
        return false;
    };
    if (!waitForTable({}, std::chrono::seconds(90)))
        return fail(program, QStringLiteral("the proxy placed no table (see %1)").arg(dir.filePath(QStringLiteral("proxy.log"))));
    QThread::sleep(2);
    const QString placed = captureTable();

    // Removals closer together than this are one series to the proxy, which paces its placements
    // against a tool undoing them at once: each run here stands on its own.
    constexpr unsigned long separate = 6000;
    std::vector<double> back;
    for (int i = 0; i < runs; ++i) {
        const auto at = Clock::now();
        if (!sh(QStringLiteral("nft flush ruleset")))
            return fail(program, QStringLiteral("nft flush ruleset failed"));
        if (!waitForTable(placed, std::chrono::seconds(30)))
            return fail(program, QStringLiteral("the table did not come back"));
        back.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
        QThread::msleep(separate);
    }
    std::sort(back.begin(), back.end());
    std::printf("nft flush ruleset -> table whole again, %d runs: median %.0f ms (min %.0f, max %.0f; includes the nft process)\n",
                runs, median(back), back.front(), back.back());

    // Another tool's redirect ahead of ours, to a resolver that answers and to one that is silent.
    const QString stateFile = providerStateFile(dir.filePath(QStringLiteral("state")), SystemConfigKind::DNSProxy);
    const auto waitForStatus = [&](ProviderState::Status status, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const auto now = ProviderState::read(stateFile);
            if (now && now->status == status)
                return true;
            QThread::usleep(2000);
        }
        return false;
    };
    const OtherResolver otherResolver;
    for (const auto& [label, resolver] : {std::pair{"answering", "127.0.0.1:5399"}, std::pair{"silent", "10.250.0.77:53"}}) {
        const QString guard = dir.filePath(QStringLiteral("guard.nft"));
        if (!writeText(guard, QStringLiteral("table ip bench_guard {\n chain output {\n  type nat hook output priority -150; policy accept;\n"
                                             "  udp dport 53 dnat to %1\n }\n}\n").arg(QLatin1String(resolver)).toUtf8()))
            return fail(program, QStringLiteral("cannot write %1").arg(guard));
        std::vector<double> failed;
        std::vector<double> serving;
        for (int i = 0; i < runs; ++i) {
            auto at = Clock::now();
            if (!nftFile(guard))
                return fail(program, QStringLiteral("nft -f %1 failed").arg(guard));
            if (!waitForStatus(ProviderState::Status::Failed, std::chrono::seconds(10))) {
                std::printf("another tool's redirect (%s resolver): no \"failed\" within 10 s\n", label);
                sh(QStringLiteral("nft delete table ip bench_guard"));
                waitForStatus(ProviderState::Status::Serving, std::chrono::seconds(600));
                break;
            }
            failed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
            QThread::msleep(300);
            at = Clock::now();
            if (!sh(QStringLiteral("nft delete table ip bench_guard")))
                return fail(program, QStringLiteral("cannot delete the other tool's table"));
            if (!waitForStatus(ProviderState::Status::Serving, std::chrono::seconds(30)))
                return fail(program, QStringLiteral("no \"serving\" after the other tool's table went"));
            serving.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
            QThread::msleep(300);
        }
        if (failed.empty())
            continue;
        std::sort(failed.begin(), failed.end());
        std::sort(serving.begin(), serving.end());
        std::printf("another tool's redirect at priority -150 (%s resolver), %d runs: \"failed\" after median %.0f ms (max %.0f), "
                    "\"serving\" again median %.0f ms (max %.0f) after its table went\n",
                    label, runs, median(failed), failed.back(), median(serving), serving.back());
    }

    // A firewall of 500 rules, in a table of its own and as a reload that flushes everything.
    QByteArray rules = "table inet bench_fw {\n chain input {\n  type filter hook input priority filter; policy accept;\n";
    for (int i = 0; i < 500; ++i)
        rules += "  tcp dport " + QByteArray::number(1000 + i) + " accept\n";
    rules += " }\n}\n";
    const QString own = dir.filePath(QStringLiteral("fw-own.nft"));
    const QString reload = dir.filePath(QStringLiteral("fw-reload.nft"));
    for (const auto& [path, text] : {std::pair{own, "add table inet bench_fw\ndelete table inet bench_fw\n" + rules}, std::pair{reload, "flush ruleset\n" + rules}}) {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(text) < 0)
            return fail(program, QStringLiteral("cannot write %1").arg(path));
    }
    for (const auto& [label, path] : {std::pair{"500 rules in a table of its own", own}, std::pair{"500 rules after flush ruleset", reload}}) {
        std::vector<double> cpu;
        for (int i = 0; i < runs; ++i) {
            const double before = cpuSeconds(proxy.processId());
            if (!nftFile(path))
                return fail(program, QStringLiteral("nft -f %1 failed").arg(path));
            // Whatever the proxy does about it (reading back, placing again, its check) is over by then.
            if (!waitForTable(placed, std::chrono::seconds(30)))
                return fail(program, QStringLiteral("the table did not come back"));
            QThread::sleep(2);
            cpu.push_back((cpuSeconds(proxy.processId()) - before) * 1000);
            if (path == reload)
                QThread::msleep(separate - 2000);
        }
        std::sort(cpu.begin(), cpu.end());
        std::printf("%s, %d runs: proxy CPU mean %.1f ms per load (max %.1f; 2 s window)\n", label, runs, mean(cpu), cpu.back());
    }

    // A host with 5,000 rules, changed one rule at a time, each change its own event.
    QByteArray big = "flush ruleset\ntable inet bench_big {\n chain input {\n  type filter hook input priority filter; policy accept;\n";
    for (int i = 0; i < 5000; ++i)
        big += "  tcp dport " + QByteArray::number(1000 + i) + " ip saddr 10.9." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250) + " accept\n";
    big += " }\n}\n";
    const QString bigFile = dir.filePath(QStringLiteral("fw-5000.nft"));
    if (!writeText(bigFile, big) || !nftFile(bigFile) || !waitForTable(placed, std::chrono::seconds(30)))
        return fail(program, QStringLiteral("cannot load 5,000 rules"));
    QThread::sleep(2);
    std::vector<double> perChange;
    for (int i = 0; i < runs; ++i) {
        const double before = cpuSeconds(proxy.processId());
        if (!sh(QStringLiteral("nft add rule inet bench_big input udp dport %1 accept").arg(20000 + i)))
            return fail(program, QStringLiteral("cannot add a rule"));
        QThread::sleep(1);
        perChange.push_back((cpuSeconds(proxy.processId()) - before) * 1000);
    }
    std::sort(perChange.begin(), perChange.end());
    std::printf("one rule added on a host with 5,000 rules, %d runs: proxy CPU mean %.1f ms per change (max %.1f; 1 s window)\n", runs,
                mean(perChange), perChange.back());

    const double before = cpuSeconds(proxy.processId());
    QThread::sleep(4);
    std::printf("idle, for comparison: %.1f ms CPU in 2 s\n", (cpuSeconds(proxy.processId()) - before) * 1000 / 2);
    proxy.terminate();
    proxy.waitForFinished(20000);
    // Once per change that removed it, never for its own placements or the other table's loads
    // (the log says so at most once a minute, counting the rest).
    QFile log(dir.filePath(QStringLiteral("proxy.log")));
    log.open(QIODevice::ReadOnly);
    qint64 placements = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.contains("it is placed again"))
            continue;
        ++placements;
        if (const qsizetype more = line.indexOf(" (it was placed again "); more >= 0)
            placements += line.mid(more + 22).split(' ').value(0).toLongLong();
    }
    std::printf("placed again %lld times for %d changes that removed it\n", placements, 2 * runs + 1);
    return 0;
}
