#include "SocketDiag.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

class DiagChannel {
public:
    DiagChannel() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagChannel()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DiagChannel(const DiagChannel&) = delete;
    DiagChannel& operator=(const DiagChannel&) = delete;
    int fd() const { return m_fd; }

    // The one request both a listing and an ending send: `socket` names the socket to end, or
    // only the family and protocol of a listing; a listing's `localPort` (not 0) keeps only the
    // sockets on that port.
    int send(quint16 type, quint16 flags, const DiagSocket& socket, quint32 states, quint16 localPort = 0) const
    {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
            // "local port equals": the comparison and its operand; a match runs past the end
            // (kept), a mismatch one op further (dropped), as the kernel reads its bytecode.
            rtattr filter;
            inet_diag_bc_op ops[2];
        } message{};
        message.header.nlmsg_len = localPort ? sizeof message : offsetof(decltype(message), filter);
        message.filter.rta_type = INET_DIAG_REQ_BYTECODE;
        message.filter.rta_len = RTA_LENGTH(sizeof message.ops);
        message.ops[0] = {INET_DIAG_BC_S_EQ, quint8(sizeof message.ops), quint16(sizeof message.ops + sizeof(inet_diag_bc_op))};
        message.ops[1] = {0, 0, localPort};
        message.header.nlmsg_type = type;
        message.header.nlmsg_flags = flags;
        message.request.sdiag_family = quint8(socket.family);
        message.request.sdiag_protocol = quint8(socket.protocol);
        message.request.idiag_states = states;
        inet_diag_sockid& id = message.request.id;
        id.idiag_sport = htons(socket.localPort);
        id.idiag_dport = htons(socket.remotePort);
        std::memcpy(id.idiag_src, socket.local.data(), sizeof id.idiag_src);
        std::memcpy(id.idiag_dst, socket.remote.data(), sizeof id.idiag_dst);
        id.idiag_if = socket.device;
        id.idiag_cookie[0] = socket.cookie ? quint32(socket.cookie) : INET_DIAG_NOCOOKIE;
        id.idiag_cookie[1] = socket.cookie ? quint32(socket.cookie >> 32) : INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return errno;
        return 0;
    }

private:
    int m_fd;
};

DiagSocket fromMessage(const nlmsghdr* header, int family, int protocol)
{
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    DiagSocket socket;
    socket.family = family;
    socket.protocol = protocol;
    socket.state = message->idiag_state;
    std::memcpy(socket.local.data(), message->id.idiag_src, sizeof message->id.idiag_src);
    std::memcpy(socket.remote.data(), message->id.idiag_dst, sizeof message->id.idiag_dst);
    socket.localPort = ntohs(message->id.idiag_sport);
    socket.remotePort = ntohs(message->id.idiag_dport);
    socket.device = message->id.idiag_if;
    socket.cookie = quint64(message->id.idiag_cookie[0]) | (quint64(message->id.idiag_cookie[1]) << 32);
    socket.inode = message->idiag_inode;
    socket.uid = message->idiag_uid;
    int length = int(header->nlmsg_len) - int(NLMSG_LENGTH(sizeof *message));
    for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_MARK && RTA_PAYLOAD(attribute) >= sizeof(quint32))
            std::memcpy(&socket.mark, RTA_DATA(attribute), sizeof socket.mark);
        else if (attribute->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(attribute) >= sizeof(quint64))
            std::memcpy(&socket.cgroup, RTA_DATA(attribute), sizeof socket.cgroup);
        else if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            socket.v6only = *static_cast<const quint8*>(RTA_DATA(attribute)) != 0;
    }
    return socket;
}

} // namespace

MappedAddress mappedIPv4(const void* ip4)
{
    MappedAddress address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(address.data() + 12, ip4, 4);
    return address;
}

quint32 ipv4Of(const MappedAddress& address)
{
    static constexpr std::array<quint8, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    quint32 ip4 = 0;
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), address.begin()))
        std::memcpy(&ip4, address.data() + 12, 4);
    return ip4;
}

std::vector<MappedAddress> localAddresses()
{
    std::vector<MappedAddress> own;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return own;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            own.push_back(mappedIPv4(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
        } else if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6) {
            MappedAddress address;
            std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, address.size());
            own.push_back(address);
        }
    }
    ::freeifaddrs(list);
    return own;
}

namespace socketdiag {

QString list(int family, int protocol, quint32 states, const std::function<void(const DiagSocket&)>& each, quint16 localPort)
{
    const DiagChannel channel;
    if (channel.fd() < 0)
        return systemError(errno);
    DiagSocket which;
    which.family = family;
    which.protocol = protocol;
    if (const int error = channel.send(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, which, states, localPort))
        return systemError(error);
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        ssize_t length = ::recv(channel.fd(), buffer, sizeof buffer, 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return length < 0 ? systemError(errno) : QStringLiteral("the socket list ended early");
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return {};
            if (header->nlmsg_type == NLMSG_ERROR)
                return systemError(-static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error);
            each(fromMessage(header, family, protocol));
        }
    }
}

int destroy(const DiagSocket& socket)
{
    const DiagChannel channel;
    if (channel.fd() < 0)
        return errno;
    if (const int error = channel.send(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, socket, ~0u))
        return error;
    // The kernel answers while handling the request: the acknowledgement is there already.
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } answer{};
    const ssize_t size = ::recv(channel.fd(), &answer, sizeof answer, MSG_DONTWAIT);
    if (size < 0)
        return errno;
    if (size < ssize_t(sizeof answer.header) + ssize_t(sizeof(int)) || answer.header.nlmsg_type != NLMSG_ERROR)
        return EPROTO;
    return -answer.error.error;
}

} // namespace socketdiag

} // namespace quelmo
