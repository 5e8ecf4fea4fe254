// The capture's sweep of the DNS flows that went around it, on a machine whose conntrack table
// is full of other flows (200,000 by default):
// - how long one sweep takes (the proxy's own code, called here);
// - how long the proxy's answers wait while its table is placed again (each placement sweeps):
//   an asker sends a cached name every 2 ms, and the longest answer of each placement's second
//   is set against the longest of a quiet second.
// Runs the built proxy as its unit does (--capture), with dnsdist as its DoH upstream, in a
// network and mount namespace of its own (needs root); the host's tables are never touched.
//
//   build/bench/dnsproxy/bench_capture_sweep [entries] [placements]
#include "DnsCapture.h"
#include "DnsPeers.h"
#include "ProxyBench.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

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
#include <mutex>
#include <thread>
#include <vector>

using namespace quelmo;
using namespace quelmo::bench;
using namespace quelmo::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* program = "bench_capture_sweep";
constexpr quint16 proxyPort = 5300;
constexpr quint16 dohPort = 8443;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Conntrack entries made through ctnetlink, as flows would leave them (unreplied UDP).
class Entries {
public:
    Entries() : m_handle(nfct_open(CONNTRACK, 0)) {}
    ~Entries()
    {
        if (m_handle)
            nfct_close(m_handle);
    }
    bool isOpen() const { return m_handle != nullptr; }
    // `source` and `destination`: 4 or 16 bytes.
    bool add(int family, const void* source, const void* destination, quint16 sourcePort, quint16 destinationPort)
    {
        nf_conntrack* entry = nfct_new();
        nfct_set_attr_u8(entry, ATTR_L3PROTO, quint8(family));
        nfct_set_attr(entry, family == AF_INET ? ATTR_IPV4_SRC : ATTR_IPV6_SRC, source);
        nfct_set_attr(entry, family == AF_INET ? ATTR_IPV4_DST : ATTR_IPV6_DST, destination);
        nfct_set_attr_u8(entry, ATTR_L4PROTO, IPPROTO_UDP);
        nfct_set_attr_u16(entry, ATTR_PORT_SRC, htons(sourcePort));
        nfct_set_attr_u16(entry, ATTR_PORT_DST, htons(destinationPort));
        nfct_setobjopt(entry, NFCT_SOPT_SETUP_REPLY);
        nfct_set_attr_u32(entry, ATTR_TIMEOUT, 600);
        const bool made = nfct_query(m_handle, NFCT_Q_CREATE, entry) == 0 || errno == EEXIST;
        nfct_destroy(entry);
        return made;
    }

private:
    nfct_handle* m_handle;
};

// `count` flows of other traffic (a tenth IPv6), none to port 53.
bool fill(Entries& entries, int count)
{
    for (int i = 0; i < count; ++i) {
        const quint16 port = quint16(10000 + i % 50000);
        if (i % 10 == 9) {
            quint8 source[16] = {0xfd, 0, 0x51, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            quint8 destination[16] = {0xfd, 0, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, quint8(i >> 16), quint8(i >> 8)};
            destination[15] = quint8(i);
            if (!entries.add(AF_INET6, source, destination, port, 443))
                return false;
        } else {
            const quint32 source = htonl(0x0afa0001);                                // 10.250.0.1
            const quint32 destination = htonl(0x0a000000 | (quint32(i) & 0xffffff)); // 10.x.y.z
            if (!entries.add(AF_INET, &source, &destination, port, 443))
                return false;
        }
    }
    return true;
}

// Flows of this machine's to a DNS server that went around the capture: what a sweep forgets.
bool addStrays(Entries& entries, int count)
{
    for (int i = 0; i < count; ++i) {
        const quint32 source = htonl(0x0afa0001);      // 10.250.0.1
        const quint32 destination = htonl(0x0afa0035); // 10.250.0.53
        quint8 source6[16] = {0xfd, 0, 0x51, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        quint8 destination6[16] = {0xfd, 0, 0x51, 0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
        if (!entries.add(AF_INET, &source, &destination, quint16(40000 + i), 53) ||
            !entries.add(AF_INET6, source6, destination6, quint16(40000 + i), 53))
            return false;
    }
    return true;
}

// Asks the proxy one cached name every 2 ms from its own thread; each answer's delay by when it
// was asked.
class Asker {
public:
    Asker()
    {
        m_thread = std::thread([this] {
            const int fd = connectedUdpSocket(proxyPort);
            quint16 id = 0;
            std::vector<std::pair<quint16, Clock::time_point>> waiting;
            char reply[1500];
            auto next = Clock::now();
            while (!m_stop) {
                const auto now = Clock::now();
                if (now >= next) {
                    const QByteArray q = query(++id, "www.bench.test");
                    ::send(fd, q.constData(), size_t(q.size()), 0);
                    waiting.emplace_back(id, now);
                    next = now + std::chrono::milliseconds(2);
                }
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 1) <= 0)
                    continue;
                const ssize_t size = ::recv(fd, reply, sizeof reply, 0);
                if (size < 12)
                    continue;
                const quint16 answered = quint16((quint8(reply[0]) << 8) | quint8(reply[1]));
                const auto asked = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == answered; });
                if (asked == waiting.end())
                    continue;
                const std::lock_guard lock(m_mutex);
                m_answers.emplace_back(asked->second, ms(Clock::now() - asked->second));
                waiting.erase(waiting.begin(), asked + 1);
            }
            ::close(fd);
        });
    }
    ~Asker()
    {
        m_stop = true;
        m_thread.join();
    }
    // The longest delay of the answers to what was asked in [from, to), and how many came.
    std::pair<double, int> longest(Clock::time_point from, Clock::time_point to)
    {
        const std::lock_guard lock(m_mutex);
        double most = 0;
        int count = 0;
        for (const auto& [asked, delay] : m_answers) {
            if (asked >= from && asked < to) {
                most = std::max(most, delay);
                ++count;
            }
        }
        return {most, count};
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, double>> m_answers;
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(0, atoi(argv[1])) : 200000;
    const int placements = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    // Before any thread: the whole bench and the proxy it starts live in the new namespaces.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return fail(program, QStringLiteral("needs root (network and mount namespaces of its own)"));
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (const QString error = setUpCaptureMachine(dir.path()); !error.isEmpty())
        return fail(program, error);

    TestCertificates certs;
    if (const QString error = TestCertificates::make(dir.path(), &certs); !error.isEmpty())
        return fail(program, error);
    Dnsdist upstream;
    if (const QString error = upstream.start(Dnsdist::dohLocal(dohPort, certs) + QStringLiteral("addAction(AllRule(), SpoofAction({\"192.0.2.10\"}))\n"), dohPort);
        !error.isEmpty())
        return fail(program, QStringLiteral("dnsdist: ") + error);
    QProcess proxy;
    const QString doh = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(dohPort);
    if (!startProxy(proxy, dir.path(), QStringLiteral("bench"), proxyPort, certs.caFile,
                    QStringLiteral("captureDns=yes\nproviderStateDir=%1\nflushTool=true\nfilteringResolverBaseURL=%2\n"
                                   "publicResolverURL=%2public\npublicResolverIPURL=%2publicip\n")
                        .arg(dir.filePath(QStringLiteral("state")), doh)))
        return fail(program, QStringLiteral("the proxy did not start"));
    const auto waitForTable = [](std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (!DnsCapture().listed().isEmpty())
                return true;
            QThread::usleep(1000);
        }
        return false;
    };
    if (!waitForTable(std::chrono::seconds(90)))
        return fail(program, QStringLiteral("the proxy placed no table (see %1)").arg(dir.filePath(QStringLiteral("proxy.log"))));

    Entries entries;
    if (!entries.isOpen())
        return fail(program, QStringLiteral("cannot open the conntrack table"));
    auto at = Clock::now();
    if (!fill(entries, count) || !addStrays(entries, 16))
        return fail(program, QStringLiteral("cannot make conntrack entries (nf_conntrack_max?)"));
    std::printf("%d conntrack entries of other flows made in %.1f s\n", count, ms(Clock::now() - at) / 1000);

    // The sweep alone, as the proxy makes it after each placement (IPv4 and IPv6 captured).
    const DnsCapture::Targets targets{{QHostAddress(QStringLiteral("127.0.0.1")), proxyPort}, ListenAddress{QHostAddress::AnyIPv6, 0}};
    std::vector<double> sweeps;
    int forgotten = 0;
    for (int i = 0; i < 10; ++i) {
        addStrays(entries, 16);
        at = Clock::now();
        const DnsCapture::FlowSweep sweep = DnsCapture::forgetUncapturedFlows(targets);
        sweeps.push_back(ms(Clock::now() - at));
        if (!sweep.error.isEmpty())
            return fail(program, QStringLiteral("the sweep failed: ") + sweep.error);
        forgotten = sweep.forgotten;
    }
    std::printf("one sweep among %d entries: median %.2f ms (max %.2f; %d of them forgotten each)\n", count, median(sweeps),
                *std::max_element(sweeps.begin(), sweeps.end()), forgotten);

    // The proxy's answers while its table is placed again, against a quiet second.
    Asker asker;
    QThread::sleep(2);
    const auto quietFrom = Clock::now();
    QThread::sleep(1);
    const auto [quiet, quietAnswers] = asker.longest(quietFrom, Clock::now());
    // The kernel's share: a sweep made here, outside the proxy, while it answers.
    std::vector<double> beside;
    for (int i = 0; i < placements; ++i) {
        addStrays(entries, 16);
        const auto from = Clock::now();
        DnsCapture::forgetUncapturedFlows(targets);
        QThread::msleep(300);
        beside.push_back(asker.longest(from, Clock::now()).first);
    }
    std::vector<double> during;
    for (int i = 0; i < placements; ++i) {
        addStrays(entries, 16);
        const auto from = Clock::now();
        if (!DnsCapture().remove().isEmpty())
            return fail(program, QStringLiteral("cannot delete the proxy's table"));
        if (!waitForTable(std::chrono::seconds(30)))
            return fail(program, QStringLiteral("the table did not come back"));
        QThread::sleep(1);
        const auto [most, answers] = asker.longest(from, Clock::now());
        if (answers == 0)
            return fail(program, QStringLiteral("no answer during a placement"));
        during.push_back(most);
        // Removals closer together are one series to the proxy, which paces its placements.
        QThread::sleep(6);
    }
    std::printf("longest answer delay (an answer asked every 2 ms): quiet second %.1f ms (%d answers); during a sweep made by "
                "another process median %.1f ms; during a placement median %.1f ms, max %.1f ms (%d placements)\n",
                quiet, quietAnswers, median(beside), median(during), *std::max_element(during.begin(), during.end()), placements);
    proxy.terminate();
    proxy.waitForFinished(20000);
    return 0;
}
