#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelmo {

// Addresses that public DNS resolver services publish for their DNS-over-HTTPS servers, in
// their stored order (IPv6 in compressed form). Created on first use; safe from any thread.
std::span<const std::string_view> blockedIPv4Endpoints();
std::span<const std::string_view> blockedIPv6Endpoints();

// The canonical text of an IPv6 address: eight groups of at least four hex digits, lower case,
// joined by ":". No validation: a zone suffix or an IPv4 tail stays inside its group, and more
// than eight groups are all kept.
std::string normalizeIPv6(std::string_view address);

// Whether a flow's remote host text (brackets allowed) is one of the listed addresses. IPv4
// texts match exactly; IPv6 texts match after normalisation of both sides.
bool isBlockedDoHEndpoint(std::string_view host);

} // namespace quelmo
