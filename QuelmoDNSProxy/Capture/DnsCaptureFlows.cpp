// The conntrack side of the capture: NAT is decided by a flow's first packet, so a flow that
// began while the table was missing (a resolver's long-lived socket asking across a firewall
// reload) keeps going to its own server after the table is back, for as long as it keeps asking.
// Forgetting its entry makes its next packet a new flow, which the table redirects.
#include "DnsCapture.h"
#include "SocketDiag.h"

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quelmo {

namespace {

struct Address {
    int family = AF_UNSPEC;
    std::array<quint8, 16> bytes{}; // IPv4 in the first four
    bool operator==(const Address&) const = default;

    static Address v4(const void* data)
    {
        Address a{AF_INET, {}};
        std::memcpy(a.bytes.data(), data, 4);
        return a;
    }
    static Address v6(const void* data)
    {
        Address a{AF_INET6, {}};
        std::memcpy(a.bytes.data(), data, 16);
        return a;
    }
    static Address of(const QHostAddress& address)
    {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 value = htonl(address.toIPv4Address());
            return v4(&value);
        }
        const Q_IPV6ADDR value = address.toIPv6Address();
        return v6(value.c);
    }
    MappedAddress mapped() const
    {
        if (family == AF_INET)
            return mappedIPv4(bytes.data());
        return bytes;
    }
    bool isLoopback() const
    {
        static constexpr std::array<quint8, 16> loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return family == AF_INET ? bytes[0] == 127 : bytes == loopback6;
    }
};

struct Endpoint {
    Address address;
    quint16 port = 0;
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The local ends of the UDP sockets that carry `mark` (the kernel tells a socket's mark only to
// a process with CAP_NET_ADMIN, which the capture needs anyway). "" in `error` when all was read.
std::vector<Endpoint> markedUdpSockets(quint32 mark, QString* error)
{
    std::vector<Endpoint> found;
    for (const int family : {AF_INET, AF_INET6}) {
        *error = socketdiag::list(family, IPPROTO_UDP, ~0u, [&](const DiagSocket& socket) {
            if (socket.mark == mark)
                found.push_back({family == AF_INET ? Address::v4(socket.local.data()) : Address::v6(socket.local.data()), socket.localPort});
        });
        if (!error->isEmpty())
            break;
    }
    return found;
}

struct Sweep {
    const DnsCapture::Targets* targets;
    std::vector<MappedAddress> local; // the machine's addresses: what the source of a flow it began holds
    std::vector<Endpoint> exempt;
    std::vector<std::unique_ptr<nf_conntrack, void (*)(nf_conntrack*)>> doomed;
};

bool isExempt(const Sweep& sweep, const Address& source, quint16 port)
{
    static const Address anyV4 = Address::of(QHostAddress(QHostAddress::AnyIPv4));
    static const Address anyV6 = Address::of(QHostAddress(QHostAddress::AnyIPv6));
    for (const Endpoint& socket : sweep.exempt) {
        // A socket bound to every address sends from whichever the route gives.
        if (socket.port == port && (socket.address == source || socket.address == anyV4 || socket.address == anyV6))
            return true;
    }
    return false;
}

// Whether the flow's answers come from the proxy: it was redirected there.
bool wentToProxy(const DnsCapture::Targets& targets, const Address& source, const Address& replySource, quint16 replyPort)
{
    if (source.family == AF_INET)
        return replyPort == targets.ipv4.port && replySource == Address::of(targets.ipv4.address);
    if (!targets.ipv6 || replyPort != targets.ipv6->port)
        return false;
    // Listening on every address, the proxy takes each query at its asker's own address.
    if (targets.ipv6->address == QHostAddress::AnyIPv6)
        return replySource == source;
    return replySource == Address::of(targets.ipv6->address);
}

int consider(nf_conntrack_msg_type, nf_conntrack* entry, void* data)
{
    auto& sweep = *static_cast<Sweep*>(data);
    if (nfct_get_attr_u8(entry, ATTR_L4PROTO) != IPPROTO_UDP)
        return NFCT_CB_CONTINUE;
    const bool v4 = nfct_get_attr_u8(entry, ATTR_L3PROTO) == AF_INET;
    const auto address = [&](nf_conntrack_attr a4, nf_conntrack_attr a6) {
        return v4 ? Address::v4(nfct_get_attr(entry, a4)) : Address::v6(nfct_get_attr(entry, a6));
    };
    const auto port = [&](nf_conntrack_attr a) { return ntohs(nfct_get_attr_u16(entry, a)); };
    // An answer that arrived after its flow was forgotten begins a flow of its own, from the
    // server: the asker's next queries go out as its replies, past the table, for as long as it
    // keeps asking. Such a flow never went to the proxy.
    const bool reversed = port(ATTR_ORIG_PORT_DST) != 53;
    if (reversed && port(ATTR_ORIG_PORT_SRC) != 53)
        return NFCT_CB_CONTINUE;
    const Address source = reversed ? address(ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST) : address(ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC);
    const Address destination = reversed ? address(ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC) : address(ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST);
    const quint16 sourcePort = port(reversed ? ATTR_ORIG_PORT_DST : ATTR_ORIG_PORT_SRC);
    // Flows the table never redirects (to loopback) or never sees (forwarded, or from the network
    // to a server here) are left as they are, and so are the proxy's own and those it took.
    const bool fromHere = source.isLoopback() || std::find(sweep.local.begin(), sweep.local.end(), source.mapped()) != sweep.local.end();
    if (destination.isLoopback() || !fromHere)
        return NFCT_CB_CONTINUE;
    if (isExempt(sweep, source, sourcePort))
        return NFCT_CB_CONTINUE;
    if (!reversed && wentToProxy(*sweep.targets, source, address(ATTR_REPL_IPV4_SRC, ATTR_REPL_IPV6_SRC), port(ATTR_REPL_PORT_SRC)))
        return NFCT_CB_CONTINUE;
    if (nf_conntrack* copy = nfct_clone(entry))
        sweep.doomed.emplace_back(copy, nfct_destroy);
    return NFCT_CB_CONTINUE;
}

// The kernel's own filter of a conntrack dump (nf_internals.h; not exported to user space):
// which fields of the original tuple given with the request must match.
constexpr quint32 filterProtocol = 1u << 3;
constexpr quint32 filterSourcePort = 1u << 4;
constexpr quint32 filterDestinationPort = 1u << 5;

// A request on the conntrack netlink socket, attributes appended in order.
class ConntrackRequest {
public:
    ConntrackRequest(quint16 type, quint16 flags, quint8 family) : m_bytes(NLMSG_LENGTH(sizeof(nfgenmsg)), '\0')
    {
        header()->nlmsg_type = quint16((NFNL_SUBSYS_CTNETLINK << 8) | type);
        header()->nlmsg_flags = flags;
        auto* generic = static_cast<nfgenmsg*>(NLMSG_DATA(header()));
        generic->nfgen_family = family;
        generic->version = NFNETLINK_V0;
    }
    void add(quint16 type, const void* data, size_t size)
    {
        const size_t at = m_bytes.size();
        m_bytes.resize(at + NLA_ALIGN(NLA_HDRLEN + size), '\0');
        auto* attribute = reinterpret_cast<nlattr*>(m_bytes.data() + at);
        attribute->nla_type = type;
        attribute->nla_len = quint16(NLA_HDRLEN + size);
        std::memcpy(m_bytes.data() + at + NLA_HDRLEN, data, size);
    }
    template <typename T>
    void add(quint16 type, T value)
    {
        add(type, &value, sizeof value);
    }
    size_t open(quint16 type)
    {
        const size_t at = m_bytes.size();
        add(quint16(type | NLA_F_NESTED), nullptr, 0);
        return at;
    }
    void close(size_t at) { reinterpret_cast<nlattr*>(m_bytes.data() + at)->nla_len = quint16(m_bytes.size() - at); }
    const nlmsghdr* finished()
    {
        header()->nlmsg_len = quint32(m_bytes.size());
        return header();
    }

private:
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(m_bytes.data()); }
    std::vector<char> m_bytes;
};

// Reads the entries of this family's UDP flows with `port` at their original tuple's end
// (`sourcePort`: at its start) into `sweep`. The kernel filters the dump (5.8 and later); an older
// one sends the whole family, which `consider` sorts all the same.
QString readUdpFlows(int family, quint16 port, bool sourcePort, Sweep& sweep, const std::stop_token& stop)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0)
        return systemError(errno);
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    ConntrackRequest request(IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, quint8(family));
    const size_t tuple = request.open(CTA_TUPLE_ORIG);
    const size_t protocol = request.open(CTA_TUPLE_PROTO);
    request.add(CTA_PROTO_NUM, quint8(IPPROTO_UDP));
    request.add(sourcePort ? CTA_PROTO_SRC_PORT : CTA_PROTO_DST_PORT, quint16(htons(port)));
    request.close(protocol);
    request.close(tuple);
    const size_t filter = request.open(CTA_FILTER);
    request.add(CTA_FILTER_ORIG_FLAGS, quint32(filterProtocol | (sourcePort ? filterSourcePort : filterDestinationPort)));
    request.add(CTA_FILTER_REPLY_FLAGS, quint32(0));
    request.close(filter);
    const nlmsghdr* message = request.finished();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return systemError(errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t length = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (length < 0 && errno == EINTR)
            continue;
        if (length <= 0)
            return length < 0 ? systemError(errno) : QStringLiteral("the list ended early");
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length); header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return {};
            if (header->nlmsg_type == NLMSG_ERROR) {
                const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                if (error != 0)
                    return systemError(error);
                continue;
            }
            if (stop.stop_requested())
                return {};
            const std::unique_ptr<nf_conntrack, void (*)(nf_conntrack*)> entry(nfct_new(), nfct_destroy);
            if (!entry)
                return systemError(ENOMEM);
            if (nfct_nlmsg_parse(header, entry.get()) >= 0)
                consider(NFCT_T_UNKNOWN, entry.get(), &sweep);
        }
    }
}

} // namespace

DnsCapture::FlowSweep DnsCapture::forgetUncapturedFlows(const Targets& targets, std::stop_token stop)
{
    FlowSweep outcome;
    Sweep sweep{&targets, localAddresses(), markedUdpSockets(exemptMark, &outcome.error), {}};
    if (!outcome.error.isEmpty()) {
        // Without knowing its own flows the proxy would cut its own queries short: none is forgotten.
        outcome.error = QStringLiteral("cannot list the proxy's own sockets: %1").arg(outcome.error);
        return outcome;
    }
    // A family the capture leaves alone keeps its flows: an answer on its way back to one would be
    // dropped by a firewall that takes only established traffic.
    std::vector<int> families{AF_INET};
    if (targets.ipv6)
        families.push_back(AF_INET6);
    for (const int family : families) {
        for (const bool fromServer : {false, true}) {
            if (const QString error = readUdpFlows(family, 53, fromServer, sweep, stop); !error.isEmpty()) {
                outcome.error = QStringLiteral("cannot read the connection tracking table: %1").arg(error);
                return outcome;
            }
        }
    }
    const std::unique_ptr<nfct_handle, int (*)(nfct_handle*)> handle(nfct_open(CONNTRACK, 0), nfct_close);
    if (!handle) {
        outcome.error = QStringLiteral("cannot open the connection tracking table: %1").arg(systemError(errno));
        return outcome;
    }
    for (const auto& entry : sweep.doomed) {
        if (stop.stop_requested())
            break;
        // Gone meanwhile (it timed out, or its flow ended) is as good.
        if (nfct_query(handle.get(), NFCT_Q_DESTROY, entry.get()) == 0)
            ++outcome.forgotten;
        else if (errno != ENOENT && outcome.error.isEmpty())
            outcome.error = QStringLiteral("cannot forget a flow: %1").arg(systemError(errno));
    }
    return outcome;
}

} // namespace quelmo
