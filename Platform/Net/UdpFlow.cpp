#include "UdpFlow.h"

#include <QSocketNotifier>

#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quelmo {

namespace {

constexpr int batchSize = 32;
constexpr int maxBatchesPerRead = 16;
// Room for the largest UDP payload: a datagram is never cut.
constexpr size_t slotSize = 65536;
constexpr size_t controlSize = CMSG_SPACE(sizeof(in_pktinfo));

// The source of a reply: the address its query was sent to.
void setReplySource(msghdr& header, char* control, quint32 local4)
{
    header.msg_control = control;
    header.msg_controllen = controlSize;
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = IPPROTO_IP;
    message->cmsg_type = IP_PKTINFO;
    message->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = local4;
    std::memcpy(CMSG_DATA(message), &info, sizeof info);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A socket that could not be set up: closed, and the reason `errno` gave (read first).
QString closeFailed(int fd, const QString& what = {})
{
    const QString reason = systemError(errno);
    ::close(fd);
    return what.isEmpty() ? reason : what + QStringLiteral(": ") + reason;
}

// A socket filter passing only what arrived through the loopback device: it runs for every
// datagram before it is queued, from the moment the socket exists, whatever the firewall holds.
QString acceptLoopbackOnly(int fd)
{
    const unsigned loopback = ::if_nametoindex("lo");
    if (loopback == 0)
        return QStringLiteral("no loopback device: %1").arg(systemError(errno));
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, __u32(SKF_AD_OFF + SKF_AD_IFINDEX)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loopback, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu), // the whole datagram
        BPF_STMT(BPF_RET | BPF_K, 0),           // dropped
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        return QStringLiteral("cannot limit the socket to this machine: %1").arg(systemError(errno));
    return {};
}

} // namespace

struct UdpFlow::Batch {
    std::array<mmsghdr, batchSize> headers{};
    std::array<iovec, batchSize> vectors{};
    std::array<UdpEndpoint, batchSize> endpoints{};
    std::array<std::array<char, controlSize>, batchSize> controls{};
    // Left uninitialised: only the pages datagrams land in are ever touched.
    std::unique_ptr<char[]> buffer{new char[slotSize * batchSize]};
};

UdpEndpoint UdpEndpoint::from(const QHostAddress& address, quint16 port)
{
    UdpEndpoint e;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        in6->sin6_scope_id = address.scopeId().toUInt();
        e.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&e.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        e.length = sizeof(sockaddr_in);
    }
    return e;
}

QHostAddress UdpEndpoint::address() const
{
    return QHostAddress(reinterpret_cast<const sockaddr*>(&storage));
}

quint16 UdpEndpoint::port() const
{
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

UdpFlow::UdpFlow(QObject* parent) : QObject(parent) {}

UdpFlow::~UdpFlow()
{
    close();
}

namespace {

// A listening socket on `local`, bound (into the port's group of sockets when `shared`); its
// descriptor, or -1 and the reason.
int bound(const UdpEndpoint& local, bool pktinfo, UdpFlow::Senders senders, bool shared, QString* error)
{
    const int fd = ::socket(local.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = systemError(errno);
        return -1;
    }
    // Bursts of queries must not be dropped by a small buffer.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int on = 1;
    if (local.storage.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (pktinfo && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        *error = closeFailed(fd);
        return -1;
    }
    // Only sockets of the same owner join a port's group.
    if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        *error = closeFailed(fd);
        return -1;
    }
    // Before the bind: no datagram can be queued that the filter did not see.
    if (senders == UdpFlow::Senders::Loopback) {
        if (const QString refused = acceptLoopbackOnly(fd); !refused.isEmpty()) {
            ::close(fd);
            *error = refused;
            return -1;
        }
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
        *error = closeFailed(fd);
        return -1;
    }
    return fd;
}

} // namespace

QString UdpFlow::open(const QHostAddress& address, quint16 port, Senders senders, int crowdProgram)
{
    close();
    const UdpEndpoint local = UdpEndpoint::from(address, port);
    // On every IPv4 address, a reply from whichever the kernel picks would not be the address
    // the asker sent to, and a connected asker would never see it.
    const bool pktinfo = local.storage.ss_family == AF_INET && address == QHostAddress(QHostAddress::AnyIPv4);
    QString error;
    const bool queues = crowdProgram >= 0;
    const int fd = bound(local, pktinfo, senders, queues, &error);
    if (fd < 0)
        return error;
    int crowdFd = -1;
    if (queues) {
        // The first socket bound is the group's first (everyone's queue), the second its second.
        UdpEndpoint same = local;
        same.length = sizeof same.storage;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&same.storage), &same.length);
        crowdFd = bound(same, pktinfo, senders, true, &error);
        if (crowdFd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &crowdProgram, sizeof crowdProgram) != 0) {
            error = crowdFd < 0 ? error : closeFailed(crowdFd);
            ::close(fd);
            return QStringLiteral("cannot give the crowd a queue of its own: %1").arg(error);
        }
    }
    adopt(fd, pktinfo, crowdFd);
    return {};
}

QString UdpFlow::connectTo(const QHostAddress& address, quint16 port, quint32 mark)
{
    close();
    const UdpEndpoint server = UdpEndpoint::from(address, port);
    const int fd = ::socket(server.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return systemError(errno);
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return closeFailed(fd, QStringLiteral("cannot mark the socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server.storage), server.length) != 0)
        return closeFailed(fd);
    adopt(fd, false);
    return {};
}

void UdpFlow::adopt(int fd, bool pktinfo, int crowdFd)
{
    m_fd = fd;
    m_crowdFd = crowdFd;
    m_pktinfo = pktinfo;
    m_batch = std::make_unique<Batch>();
    // Readable also when an error is pending: the read that follows returns it.
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdpFlow::readyRead);
    if (crowdFd >= 0) {
        m_crowdNotifier = new QSocketNotifier(qintptr(crowdFd), QSocketNotifier::Read, this);
        connect(m_crowdNotifier, &QSocketNotifier::activated, this, &UdpFlow::readyRead);
    }
}

void UdpFlow::close()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    delete m_crowdNotifier;
    m_crowdNotifier = nullptr;
    if (m_crowdFd >= 0)
        ::close(m_crowdFd);
    m_crowdFd = -1;
    ::close(m_fd);
    m_fd = -1;
    m_pktinfo = false;
    m_batch.reset();
    m_queue.clear();
}

quint16 UdpFlow::localPort() const
{
    if (m_fd < 0)
        return 0;
    UdpEndpoint local;
    local.length = sizeof local.storage;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0)
        return 0;
    return local.port();
}

quint64 UdpFlow::droppedDatagrams() const
{
    quint64 dropped = 0;
    for (const int fd : {m_fd, m_crowdFd}) {
        std::array<quint32, SK_MEMINFO_VARS> memory{};
        socklen_t length = sizeof memory;
        if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0 && length > SK_MEMINFO_DROPS * sizeof(quint32))
            dropped += memory[SK_MEMINFO_DROPS];
    }
    return dropped;
}

QString UdpFlow::readDatagrams(const Handler& handler)
{
    // Everyone's queue first, then the crowd's, each a bounded number of batches: a queue that
    // never empties takes its turn and no more.
    const int crowdFd = m_crowdFd;
    if (QString error = readFrom(m_fd, handler); !error.isEmpty() || crowdFd < 0 || crowdFd != m_crowdFd)
        return error;
    return readFrom(crowdFd, handler);
}

QString UdpFlow::readFrom(int fd, const Handler& handler)
{
    for (int round = 0; round < maxBatchesPerRead && m_fd >= 0; ++round) {
        Batch& b = *m_batch;
        for (int i = 0; i < batchSize; ++i) {
            b.vectors[i] = {b.buffer.get() + size_t(i) * slotSize, slotSize};
            b.headers[i].msg_hdr = {};
            b.headers[i].msg_hdr.msg_name = &b.endpoints[i].storage;
            b.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            b.headers[i].msg_hdr.msg_iov = &b.vectors[i];
            b.headers[i].msg_hdr.msg_iovlen = 1;
            if (m_pktinfo) {
                b.headers[i].msg_hdr.msg_control = b.controls[i].data();
                b.headers[i].msg_hdr.msg_controllen = controlSize;
            }
        }
        const int n = ::recvmmsg(fd, b.headers.data(), batchSize, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return {};
            return systemError(errno);
        }
        for (int i = 0; i < n && m_fd >= 0; ++i) {
            b.endpoints[i].length = b.headers[i].msg_hdr.msg_namelen;
            b.endpoints[i].local4 = 0;
            b.endpoints[i].via = m_tag;
            if (m_pktinfo) {
                for (cmsghdr* message = CMSG_FIRSTHDR(&b.headers[i].msg_hdr); message;
                     message = CMSG_NXTHDR(&b.headers[i].msg_hdr, message)) {
                    if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info;
                        std::memcpy(&info, CMSG_DATA(message), sizeof info);
                        b.endpoints[i].local4 = info.ipi_addr.s_addr;
                    }
                }
            }
            handler(QByteArrayView(static_cast<const char*>(b.vectors[i].iov_base), qsizetype(b.headers[i].msg_len)),
                    b.endpoints[i]);
        }
        if (n < batchSize)
            return {};
    }
    return {};
}

void UdpFlow::queueDatagram(QByteArray data, const UdpEndpoint& to)
{
    m_queue.emplace_back(std::move(data), to);
}

QString UdpFlow::flush()
{
    QString error;
    size_t at = 0;
    while (at < m_queue.size() && m_fd >= 0) {
        const size_t count = std::min<size_t>(m_queue.size() - at, batchSize);
        std::array<mmsghdr, batchSize> headers{};
        std::array<iovec, batchSize> vectors{};
        std::array<std::array<char, controlSize>, batchSize> controls;
        for (size_t i = 0; i < count; ++i) {
            auto& [data, to] = m_queue[at + i];
            vectors[i] = {data.data(), size_t(data.size())};
            headers[i].msg_hdr.msg_name = &to.storage;
            headers[i].msg_hdr.msg_namelen = to.length;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            if (m_pktinfo && to.local4 != 0)
                setReplySource(headers[i].msg_hdr, controls[i].data(), to.local4);
        }
        const int sent = ::sendmmsg(m_fd, headers.data(), unsigned(count), 0);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // This reply is lost; the others still go.
            error = systemError(errno);
            ++at;
            continue;
        }
        at += size_t(sent);
    }
    m_queue.clear();
    return error;
}

QString UdpFlow::writeDatagram(const QByteArray& data, const UdpEndpoint& to)
{
    if (m_fd < 0)
        return QStringLiteral("The flow is closed.");
    iovec vector{const_cast<char*>(data.constData()), size_t(data.size())};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_storage*>(&to.storage);
    header.msg_namelen = to.length;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    std::array<char, controlSize> control;
    if (m_pktinfo && to.local4 != 0)
        setReplySource(header, control.data(), to.local4);
    if (::sendmsg(m_fd, &header, 0) < 0)
        return systemError(errno);
    return {};
}

} // namespace quelmo
