#pragma once

#include "FilterFlow.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quelmo {

// The addresses and ports of an outbound TCP packet: ours (local) and the peer's (remote).
struct TcpConnection {
    int family = 0;                          // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> local{};    // IPv4: the first four bytes
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    bool operator==(const TcpConnection&) const = default;
};
// None for a packet that is not TCP, is truncated or is a later fragment.
std::optional<TcpConnection> tcpConnectionOfPacket(std::span<const std::uint8_t> packet);

// The socket flow a queued outbound IPv4 or IPv6 packet opens: its destination address (as
// inet_ntop writes it) and TCP destination port. A packet that is not TCP, is truncated or is a
// later fragment gives a flow without a remote endpoint.
SocketFlow socketFlowOfPacket(std::span<const std::uint8_t> packet);

} // namespace quelmo
