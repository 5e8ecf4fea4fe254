#include "RulesetGeneration.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quelmo {

namespace {

std::optional<quint32> generationIn(const char* buffer, ssize_t length)
{
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN))
            continue;
        const int offset = NLMSG_ALIGN(sizeof(nfgenmsg));
        auto* attribute = reinterpret_cast<const nlattr*>(static_cast<const char*>(NLMSG_DATA(header)) + offset);
        int left = int(header->nlmsg_len) - NLMSG_HDRLEN - offset;
        while (left >= int(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) && attribute->nla_len <= left) {
            if ((attribute->nla_type & NLA_TYPE_MASK) == NFTA_GEN_ID && attribute->nla_len >= NLA_HDRLEN + sizeof(quint32)) {
                quint32 id = 0;
                std::memcpy(&id, reinterpret_cast<const char*>(attribute) + NLA_HDRLEN, sizeof id);
                return ntohl(id);
            }
            const int step = NLA_ALIGN(attribute->nla_len);
            left -= step;
            attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) + step);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<quint32> nftablesGeneration()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        return std::nullopt;
    // The kernel answers while it takes the request; the limit only guards against a surprise.
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        nfgenmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.nfgen_family = AF_UNSPEC;
    request.body.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;

    std::optional<quint32> generation;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof request)) {
        alignas(nlmsghdr) char buffer[4096];
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length > 0)
            generation = generationIn(buffer, length);
    }
    ::close(fd);
    return generation;
}

} // namespace quelmo
