#pragma once

#include <cstdint>
#include <vector>

namespace quelmo::testing {

// An outbound TCP SYN from a local address to `destination` (IPv4 or IPv6 text) and `port`, as
// the filter chain queues it; `optionBytes` of TCP options follow the header.
std::vector<std::uint8_t> synPacket(const char* destination, std::uint16_t port, int optionBytes = 0);

} // namespace quelmo::testing
