#pragma once

#include <QString>
#include <QtGlobal>

#include <sys/socket.h>

#include <array>
#include <functional>
#include <vector>

namespace quelmo {

// The kernel's list of this network namespace's sockets (sock_diag), and ending one of them as
// `ss -K` does: the owner's next call fails (ECONNABORTED) and a connected UDP socket forgets its
// peer. Both need CAP_NET_ADMIN (a socket's mark is told only to such a process too).
// 16 bytes of an address as an IPv6 socket sees it: an IPv4 one as ::ffff:a.b.c.d.
using MappedAddress = std::array<quint8, 16>;
// The mapped form of an IPv4 address (4 bytes, network order).
MappedAddress mappedIPv4(const void* ip4);
// The IPv4 address (network order) a mapped one holds; 0 when it holds none.
quint32 ipv4Of(const MappedAddress& address);

// The addresses of this machine's devices (what the local end of a socket it made holds).
std::vector<MappedAddress> localAddresses();

struct DiagSocket {
    int family = 0;   // AF_INET or AF_INET6
    int protocol = 0; // IPPROTO_UDP, IPPROTO_TCP
    int state = 0;    // TCP_ESTABLISHED for a connected UDP socket
    std::array<quint8, 16> local{};  // IPv4 in the first four bytes
    std::array<quint8, 16> remote{};
    quint16 localPort = 0;
    quint16 remotePort = 0;
    quint32 device = 0; // the device it is bound to; 0: none
    quint64 cookie = 0;
    quint32 mark = 0;
    quint64 cgroup = 0; // its cgroup v2 id (0 where the kernel does not say)
    quint32 inode = 0;
    uint uid = 0;       // its owner
    bool v6only = false; // an IPv6 socket closed to IPv4

    // Both ends' addresses as an IPv6 socket sees them.
    MappedAddress localMapped() const { return family == AF_INET6 ? local : mappedIPv4(local.data()); }
    MappedAddress remoteMapped() const { return family == AF_INET6 ? remote : mappedIPv4(remote.data()); }
};

namespace socketdiag {

// Hands every socket of `family` and `protocol` in one of `states` (bits of 1 << state) to
// `each`, only those on `localPort` when one is given; "" when the whole list was read, else why
// not. The kernel walks every bucket of its table however few sockets it hands on (about 47 µs
// for UDP): not a thing to do for every datagram.
QString list(int family, int protocol, quint32 states, const std::function<void(const DiagSocket&)>& each, quint16 localPort = 0);

// Ends `socket` (as listed, or as far as known: a cookie of 0 matches any). 0 = ended, else the
// errno of why not (ENOENT: no such socket any more; EOPNOTSUPP: a kernel without socket
// destruction; EPERM: no CAP_NET_ADMIN).
int destroy(const DiagSocket& socket);

} // namespace socketdiag

} // namespace quelmo
