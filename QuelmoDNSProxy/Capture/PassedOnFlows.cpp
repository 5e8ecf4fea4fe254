/*
 * Passes non-DNS datagrams on to their real servers and carries the replies back. On the first
 * datagram from a sender, pass asks the capture where it was really sent. It then opens a Flow: a
 * UDP socket bound to capturePassOnPort, marked like the sender's socket and connected to that
 * server. The Flow's notifier reads each reply and writes it to the sender through the UdpFlow
 * alias the query came by. That UdpFlow is held by raw pointer, so it must outlive the flow. A
 * timer, running only while flows exist, forgets the idle ones, and clear forgets all of them.
 */
#include "PassedOnFlows.h"

#include "ProxyConfig.h"
#include "Logger.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("capture"));
    return logger;
}

} // namespace

struct PassedOnFlows::Flow {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    UdpEndpoint sender;
    UdpFlow* via = nullptr;
    // The Flow is keyed by the capture's slot, and capture.markOf takes the slot together with the
    // cookie.
    quint64 cookie = 0; // the sender's socket
    int slot = 0;
    // This is the mark last set on fd. It changes only when setsockopt succeeds, so a failed
    // attempt is made again on the next datagram.
    quint32 mark = 0;
    // This is the time of the last datagram in either direction, which forgetIdle compares against
    // m_idle.
    std::chrono::steady_clock::time_point last;
    // Sends as the sender's socket is marked now: a VPN marks its socket once it is up, and
    // unmarked its datagrams would go into its own tunnel.
    void send(QByteArrayView datagram, const SocketCapture& capture)
    {
        if (const std::optional<quint32> now = capture.markOf(cookie, slot); now && *now != mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &*now, sizeof *now) == 0)
            mark = *now;
        ::send(fd, datagram.data(), size_t(datagram.size()), MSG_DONTWAIT);
    }
    ~Flow()
    {
        // The notifier is destroyed before the descriptor is closed, so it never watches a closed
        // or reused fd.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
};

PassedOnFlows::PassedOnFlows(const SocketCapture& capture, std::chrono::milliseconds idle, QObject* parent)
    : QObject(parent), m_capture(capture), m_idle(idle)
{
    // The sweep runs every quarter of the idle time, but at least every second. With the default 3
    // minutes it runs every 45 s, so a flow goes between 3 and 3¾ minutes after its last datagram.
    m_sweep.setInterval(std::max(m_idle / 4, std::chrono::milliseconds(1000)));
    connect(&m_sweep, &QTimer::timeout, this, &PassedOnFlows::forgetIdle);
}

PassedOnFlows::~PassedOnFlows() = default;

bool PassedOnFlows::pass(QByteArrayView datagram, const UdpEndpoint& from, UdpFlow& via, int slot)
{
    // The key is the sender's sockaddr bytes plus one byte each for its alias family and slot. The
    // same sender on two slots therefore has two flows.
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(&from.storage), from.length) + char(from.via) + char(slot);
    auto found = m_flows.find(key);
    if (found == m_flows.end()) {
        const std::optional<SocketCapture::SentTo> to = m_capture.sentTo(from, slot);
        // The caller learns that nothing was passed on and deals with the datagram itself.
        if (!to)
            return false;
        const UdpEndpoint server = UdpEndpoint::from(to->server, to->port);
        auto flow = std::make_unique<Flow>();
        // From the port the capture leaves alone, with the sender's mark: routed as the sender's
        // own datagram would be (a VPN's traffic carries a mark that keeps it out of its tunnel).
        // One port for every flow, each connected to its server.
        flow->fd = ::socket(server.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        const UdpEndpoint local = UdpEndpoint::from(QHostAddress(server.storage.ss_family == AF_INET ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6),
                                                    capturePassOnPort);
        // Every flow binds the same port, so both reuse options are needed on each socket. A zero
        // mark is not set. On failure the unique_ptr is released and ~Flow closes the descriptor.
        if (flow->fd < 0 || ::setsockopt(flow->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
            || ::setsockopt(flow->fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0
            || (to->mark && ::setsockopt(flow->fd, SOL_SOCKET, SO_MARK, &to->mark, sizeof to->mark) != 0)
            || ::bind(flow->fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0
            || ::connect(flow->fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0) {
            log().limited(LogLevel::Error, QStringLiteral("Cannot pass a datagram on to %1: %2"), to->server.toString(),
                          QString::fromLocal8Bit(std::strerror(errno)));
            return true; // dropped, as the network might
        }
        flow->sender = from;
        flow->via = &via;
        flow->cookie = to->cookie;
        flow->slot = slot;
        flow->mark = to->mark;
        // The lambda captures a raw pointer. Its connection dies with the notifier, which the Flow
        // owns, so it cannot outlive the Flow.
        Flow* raw = flow.get();
        flow->notifier = std::make_unique<QSocketNotifier>(flow->fd, QSocketNotifier::Read);
        connect(flow->notifier.get(), &QSocketNotifier::activated, this, [raw] {
            char buffer[65536];
            // The loop reads until recv fails, which happens when the non-blocking socket is
            // drained. The 64 KiB buffer holds any UDP payload.
            for (ssize_t size; (size = ::recv(raw->fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
                raw->last = std::chrono::steady_clock::now();
                raw->via->writeDatagram(QByteArray(buffer, qsizetype(size)), raw->sender);
            }
        });
        // Each program is named once for the life of this object.
        if (!m_told.contains(to->program)) {
            m_told.insert(to->program);
            log().notice(QStringLiteral("Datagrams to port %1 that are not DNS messages are passed on to where they were sent: %2 (pid %3) to %4")
                             .arg(to->port)
                             .arg(to->program)
                             .arg(to->pid)
                             .arg(to->server.toString()));
        }
        found = m_flows.emplace(key, std::move(flow)).first;
        // The sweep is started with the first flow, because forgetIdle stops it whenever no flows
        // remain.
        if (!m_sweep.isActive())
            m_sweep.start();
    }
    Flow& flow = *found->second;
    // The time is refreshed before sending, so a flow that only sends and never hears back still
    // stays while its sender is active.
    flow.last = std::chrono::steady_clock::now();
    flow.send(datagram, m_capture);
    return true;
}

void PassedOnFlows::clear()
{
    // Destroying the Flows closes their sockets and notifiers, and with no flows left the sweep
    // has nothing to do.
    m_flows.clear();
    m_sweep.stop();
}

void PassedOnFlows::forgetIdle()
{
    const auto now = std::chrono::steady_clock::now();
    // A flow is forgotten once a full m_idle has passed since its last datagram.
    std::erase_if(m_flows, [&](const auto& entry) { return now - entry.second->last >= m_idle; });
    if (m_flows.empty())
        m_sweep.stop();
}

} // namespace quelmo
