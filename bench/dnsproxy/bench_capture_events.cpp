// The capturing proxy against other tools changing the ruleset: how long after `nft flush
// ruleset` its table is whole again (it hears the kernel's news of the change; median of the
// runs), and the proxy's CPU while another tool loads a file of 500 rules in one `nft -f`
// (into a table of its own, and with `flush ruleset` first, as a firewall reload does).
// Runs the built proxy as its unit does (--capture) in a network and mount namespace of its
// own (needs root); the host's rules and resolv.conf are never touched.
//
//   build/bench/dnsproxy/bench_capture_events [runs]
#include "DnsCapture.h"
#include "ProxyBench.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

bool sh(const QString& command)
{
    return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // Before any thread: the whole bench and the proxy it starts live in the new namespaces.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return fail(program, QStringLiteral("needs root (network and mount namespaces of its own)"));
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString resolv = dir.filePath(QStringLiteral("resolv.conf"));
    // The check's look-up asks a server on the namespace's link, which the capture brings back.
    QFile file(resolv);
    if (!file.open(QIODevice::WriteOnly) || file.write("nameserver 10.250.0.53\n") < 0)
        return fail(program, QStringLiteral("cannot write %1").arg(resolv));
    file.close();
    if (::mount(QFile::encodeName(resolv).constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
        !sh(QStringLiteral("ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && ip addr add 10.250.0.1/24 dev q0 && ip link set q0 up && "
                           "ip route add default dev q0")))
        return fail(program, QStringLiteral("cannot set up the namespace"));

    QProcess proxy;
    if (!startProxy(proxy, dir.path(), QStringLiteral("bench"), 53, QString(),
                    QStringLiteral("captureDns=yes\nproviderStateDir=%1\nflushTool=true\n"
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

    std::vector<double> back;
    for (int i = 0; i < runs; ++i) {
        const auto at = Clock::now();
        if (!sh(QStringLiteral("nft flush ruleset")))
            return fail(program, QStringLiteral("nft flush ruleset failed"));
        if (!waitForTable(placed, std::chrono::seconds(30)))
            return fail(program, QStringLiteral("the table did not come back"));
        back.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
        QThread::msleep(500);
    }
    std::sort(back.begin(), back.end());
    std::printf("nft flush ruleset -> table whole again, %d runs: median %.0f ms (min %.0f, max %.0f; includes the nft process)\n",
                runs, median(back), back.front(), back.back());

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
        }
        std::sort(cpu.begin(), cpu.end());
        std::printf("%s, %d runs: proxy CPU median %.1f ms per load (max %.1f; 2 s window)\n", label, runs, median(cpu), cpu.back());
    }
    const double before = cpuSeconds(proxy.processId());
    QThread::sleep(4);
    std::printf("idle, for comparison: %.1f ms CPU in 2 s\n", (cpuSeconds(proxy.processId()) - before) * 1000 / 2);
    proxy.terminate();
    proxy.waitForFinished(20000);
    // Once per change that removed it, never for its own placements or the other table's loads.
    QFile log(dir.filePath(QStringLiteral("proxy.log")));
    log.open(QIODevice::ReadOnly);
    std::printf("placed again %lld times for %d changes that removed it\n",
                qint64(log.readAll().count("it is placed again")), 2 * runs);
    return 0;
}
