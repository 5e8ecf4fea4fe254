#include "SynPacket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quelmo::testing {

std::vector<std::uint8_t> synPacket(const char* destination, std::uint16_t port, int optionBytes)
{
    const auto tcpLength = std::uint8_t(20 + optionBytes);
    std::vector<std::uint8_t> p;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, destination, &v4) == 1) {
        p = {0x45, 0, 0, std::uint8_t(20 + tcpLength), 0, 0, 0x40, 0, 64, IPPROTO_TCP, 0, 0, 10, 0, 0, 1};
        const auto* a = reinterpret_cast<const std::uint8_t*>(&v4);
        p.insert(p.end(), a, a + 4);
    } else if (inet_pton(AF_INET6, destination, &v6) == 1) {
        p = {0x60, 0, 0, 0, 0, tcpLength, IPPROTO_TCP, 64};
        p.insert(p.end(), 15, 0);
        p.push_back(1);   // from ::1
        p.insert(p.end(), v6.s6_addr, v6.s6_addr + 16);
    }
    const std::uint8_t tcp[20] = {0xc3, 0x50, std::uint8_t(port >> 8), std::uint8_t(port), 0, 0, 0, 1, 0, 0, 0, 0,
                                  std::uint8_t((tcpLength / 4) << 4), 0x02};
    p.insert(p.end(), tcp, tcp + 20);
    p.insert(p.end(), std::size_t(optionBytes), 0);
    return p;
}

} // namespace quelmo::testing
