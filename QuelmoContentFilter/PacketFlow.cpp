#include "PacketFlow.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace quelmo {

namespace {

std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) { return std::uint16_t(p[at] << 8 | p[at + 1]); }

std::optional<TcpConnection> tcpConnection(int family, std::span<const std::uint8_t> packet, std::size_t sourceAt,
                                           std::size_t tcpOffset)
{
    if (packet.size() < tcpOffset + 4)
        return std::nullopt;
    const std::size_t length = family == AF_INET ? 4 : 16;
    TcpConnection connection;
    connection.family = family;
    std::copy_n(packet.begin() + std::ptrdiff_t(sourceAt), length, connection.local.begin());
    std::copy_n(packet.begin() + std::ptrdiff_t(sourceAt + length), length, connection.remote.begin());
    connection.localPort = read16(packet, tcpOffset);
    connection.remotePort = read16(packet, tcpOffset + 2);
    return connection;
}

std::optional<TcpConnection> ipv4Connection(std::span<const std::uint8_t> p)
{
    if (p.size() < 20)
        return std::nullopt;
    const std::size_t headerLength = std::size_t(p[0] & 0x0f) * 4;
    const bool laterFragment = (read16(p, 6) & 0x1fff) != 0;
    if (headerLength < 20 || p[9] != IPPROTO_TCP || laterFragment)
        return std::nullopt;
    return tcpConnection(AF_INET, p, 12, headerLength);
}

std::optional<TcpConnection> ipv6Connection(std::span<const std::uint8_t> p)
{
    if (p.size() < 40)
        return std::nullopt;
    std::uint8_t next = p[6];
    std::size_t offset = 40;
    // Walk the extension headers a TCP segment can carry to reach it.
    for (int hops = 0; next != IPPROTO_TCP; ++hops) {
        if (hops == 8 || p.size() < offset + 8)
            return std::nullopt;
        switch (next) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS:
            next = p[offset];
            offset += (std::size_t(p[offset + 1]) + 1) * 8;
            break;
        case IPPROTO_FRAGMENT:
            if ((read16(p, offset + 2) & 0xfff8) != 0)
                return std::nullopt;
            next = p[offset];
            offset += 8;
            break;
        case IPPROTO_AH:
            next = p[offset];
            offset += (std::size_t(p[offset + 1]) + 2) * 4;
            break;
        default:
            return std::nullopt;
        }
    }
    return tcpConnection(AF_INET6, p, 8, offset);
}

} // namespace

std::optional<TcpConnection> tcpConnectionOfPacket(std::span<const std::uint8_t> packet)
{
    if (packet.empty())
        return std::nullopt;
    switch (packet[0] >> 4) {
    case 4: return ipv4Connection(packet);
    case 6: return ipv6Connection(packet);
    default: return std::nullopt;
    }
}

SocketFlow socketFlowOfPacket(std::span<const std::uint8_t> packet)
{
    const std::optional<TcpConnection> connection = tcpConnectionOfPacket(packet);
    if (!connection)
        return {};
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(connection->family, connection->remote.data(), text, sizeof text))
        return {};
    return {HostEndpoint{text, std::to_string(connection->remotePort)}};
}

} // namespace quelmo
