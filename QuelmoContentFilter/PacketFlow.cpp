#include "PacketFlow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quelmo {

namespace {

std::uint16_t read16(std::span<const std::uint8_t> p, std::size_t at) { return std::uint16_t(p[at] << 8 | p[at + 1]); }

SocketFlow tcpFlow(int family, const std::uint8_t* address, std::span<const std::uint8_t> packet, std::size_t tcpOffset)
{
    if (packet.size() < tcpOffset + 4)
        return {};
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, address, text, sizeof text))
        return {};
    return {HostEndpoint{text, std::to_string(read16(packet, tcpOffset + 2))}};
}

SocketFlow ipv4Flow(std::span<const std::uint8_t> p)
{
    if (p.size() < 20)
        return {};
    const std::size_t headerLength = std::size_t(p[0] & 0x0f) * 4;
    const bool laterFragment = (read16(p, 6) & 0x1fff) != 0;
    if (headerLength < 20 || p[9] != IPPROTO_TCP || laterFragment)
        return {};
    return tcpFlow(AF_INET, p.data() + 16, p, headerLength);
}

SocketFlow ipv6Flow(std::span<const std::uint8_t> p)
{
    if (p.size() < 40)
        return {};
    std::uint8_t next = p[6];
    std::size_t offset = 40;
    // Walk the extension headers a TCP segment can carry to reach it.
    for (int hops = 0; next != IPPROTO_TCP; ++hops) {
        if (hops == 8 || p.size() < offset + 8)
            return {};
        switch (next) {
        case IPPROTO_HOPOPTS:
        case IPPROTO_ROUTING:
        case IPPROTO_DSTOPTS:
            next = p[offset];
            offset += (std::size_t(p[offset + 1]) + 1) * 8;
            break;
        case IPPROTO_FRAGMENT:
            if ((read16(p, offset + 2) & 0xfff8) != 0)
                return {};
            next = p[offset];
            offset += 8;
            break;
        case IPPROTO_AH:
            next = p[offset];
            offset += (std::size_t(p[offset + 1]) + 2) * 4;
            break;
        default:
            return {};
        }
    }
    return tcpFlow(AF_INET6, p.data() + 24, p, offset);
}

} // namespace

SocketFlow socketFlowOfPacket(std::span<const std::uint8_t> packet)
{
    if (packet.empty())
        return {};
    switch (packet[0] >> 4) {
    case 4: return ipv4Flow(packet);
    case 6: return ipv6Flow(packet);
    default: return {};
    }
}

} // namespace quelmo
