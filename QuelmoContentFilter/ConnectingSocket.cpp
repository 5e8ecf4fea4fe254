#include "ConnectingSocket.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

int abortConnectingSocket(const TcpConnection& connection, unsigned outInterface)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DESTROY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.request.sdiag_family = std::uint8_t(connection.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_SYN_SENT;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = htons(connection.localPort);
    id.idiag_dport = htons(connection.remotePort);
    std::memcpy(id.idiag_src, connection.local.data(), sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, connection.remote.data(), sizeof id.idiag_dst);
    // Matches a socket bound to that interface as well as one bound to none.
    id.idiag_if = outInterface;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int error = 0;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = errno;
    } else {
        // The kernel answers while handling the request: the acknowledgement is there already.
        struct {
            nlmsghdr header;
            nlmsgerr error;
        } answer{};
        const ssize_t size = ::recv(fd, &answer, sizeof answer, MSG_DONTWAIT);
        if (size < 0)
            error = errno;
        else if (size < ssize_t(sizeof answer.header) + ssize_t(sizeof(int)) || answer.header.nlmsg_type != NLMSG_ERROR)
            error = EPROTO;
        else
            error = -answer.error.error;
    }
    ::close(fd);
    return error;
}

} // namespace quelmo
