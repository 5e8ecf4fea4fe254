#include "NetfilterQueue.h"

#include "ConnectingSocket.h"
#include "PacketFlow.h"

#include <Logger.h>

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <stdbool.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace quelmo {

namespace {

constexpr std::size_t bufferSize = 64 * 1024;
// A SYN's IP and TCP headers fit easily, IPv6 extension headers included.
constexpr unsigned copyRange = 256;

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.contentfilter"), QStringLiteral("filter"));
    return logger;
}

// `what` failed with `error`, an errno saved before anything else could change it.
QString failure(int error, const QString& what) { return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))); }

} // namespace

PacketVerdict packetVerdict(FilterVerdict decision, quint32 mark, quint32 allowMark)
{
    const quint32 theirs = mark & ~allowMark;
    if (decision == FilterVerdict::Drop)
        return {PacketVerdict::Drop, theirs};
    if ((mark & allowMark) != 0)
        return {PacketVerdict::Accept, theirs};
    return {PacketVerdict::Repeat, theirs | allowMark};
}

NetfilterQueue::NetfilterQueue(Decide decide, QObject* parent)
    : QObject(parent), m_decide(std::move(decide))
{
}

NetfilterQueue::~NetfilterQueue() { close(); }

QString NetfilterQueue::open(quint16 queueNumber, quint32 allowMark, quint32 length)
{
    close();
    m_allowMark = allowMark;
    m_handle = nfq_open();
    if (!m_handle)
        return failure(errno, QStringLiteral("cannot open the netfilter queue socket"));
    m_queue = nfq_create_queue(m_handle, queueNumber, &NetfilterQueue::onPacket, this);
    if (!m_queue) {
        const int bindError = errno;
        const QString error = failure(bindError, QStringLiteral("cannot bind netfilter queue %1").arg(queueNumber));
        close();
        return error;
    }
    if (nfq_set_mode(m_queue, NFQNL_COPY_PACKET, copyRange) < 0) {
        const QString error = failure(errno, QStringLiteral("cannot set the netfilter queue copy mode"));
        close();
        return error;
    }
    nfq_set_queue_maxlen(m_queue, length);
    // Without it a full queue, or a reader that stopped reading, drops every new SYN the chain
    // queues: a stalled process would hold connections to the listed endpoints until it is ended.
    if (nfq_set_queue_flags(m_queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
        const QString error = failure(errno, QStringLiteral("cannot make the netfilter queue fail open"));
        close();
        return error;
    }

    const int fd = nfq_fd(m_handle);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A burst that overflows the socket loses only those packets (their SYNs are sent again);
    // without this every later read would fail with ENOBUFS once.
    const int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);

    m_buffer = std::make_unique<char[]>(bufferSize);
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetfilterQueue::readPending);
    return {};
}

void NetfilterQueue::close()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_queue)
        nfq_destroy_queue(m_queue);
    m_queue = nullptr;
    if (m_handle)
        nfq_close(m_handle);
    m_handle = nullptr;
}

void NetfilterQueue::readPending()
{
    const int fd = nfq_fd(m_handle);
    for (;;) {
        const ssize_t size = recv(fd, m_buffer.get(), bufferSize, MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log().error(failure(errno, QStringLiteral("reading the netfilter queue failed")));
            return;
        }
        nfq_handle_packet(m_handle, m_buffer.get(), int(size));
    }
}

int NetfilterQueue::onPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void* context)
{
    auto* self = static_cast<NetfilterQueue*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header)
        return 0;
    const std::uint32_t id = ntohl(header->packet_id);

    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    const FilterFlow flow = length > 0 ? socketFlowOfPacket({payload, std::size_t(length)}) : SocketFlow{};

    // An accept would end the security table's OUTPUT for the packet, skipping every later rule
    // of another tool there: the verdict sends it round again, our chain then lets it go on.
    const PacketVerdict verdict = packetVerdict(self->m_decide(flow), nfq_get_nfmark(data), self->m_allowMark);
    const unsigned kernelVerdict = verdict.kind == PacketVerdict::Repeat ? NF_REPEAT : verdict.kind == PacketVerdict::Drop ? NF_DROP : NF_ACCEPT;
    const int result = nfq_set_verdict2(queue, id, kernelVerdict, verdict.mark, 0, nullptr);
    // No REJECT outside the filter table, and a dropped SYN is sent again: its socket is ended.
    if (verdict.kind == PacketVerdict::Drop && length > 0)
        self->abortConnect({payload, std::size_t(length)}, nfq_get_outdev(data));
    return result;
}

void NetfilterQueue::abortConnect(std::span<const std::uint8_t> packet, unsigned outInterface)
{
    const std::optional<TcpConnection> connection = tcpConnectionOfPacket(packet);
    if (!connection)
        return;
    const int error = abortConnectingSocket(*connection, outInterface);
    // No such socket: its program gave up already.
    if (error == 0 || error == ENOENT || m_abortFailureLogged)
        return;
    m_abortFailureLogged = true;
    log().error(failure(error, QStringLiteral("Refused connections wait until they time out: cannot end their sockets")));
}

} // namespace quelmo
