#pragma once

#include "FilterFlow.h"

#include <cstdint>
#include <span>

namespace quelmo {

// The socket flow a queued outbound IPv4 or IPv6 packet opens: its destination address (as
// inet_ntop writes it) and TCP destination port. A packet that is not TCP, is truncated or is a
// later fragment gives a flow without a remote endpoint.
SocketFlow socketFlowOfPacket(std::span<const std::uint8_t> packet);

} // namespace quelmo
