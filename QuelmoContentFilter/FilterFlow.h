#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelmo {

// What a filter host hands its provider for each new flow, and what the provider answers.

struct HostEndpoint {
    std::string hostname;   // an address text, as the host knows the peer
    std::string port;       // decimal text
    bool operator==(const HostEndpoint&) const = default;
};

// A remote endpoint known only by URL (not a host and port).
struct UrlEndpoint {
    std::string url;
    bool operator==(const UrlEndpoint&) const = default;
};

using NetworkEndpoint = std::variant<HostEndpoint, UrlEndpoint>;

struct SocketFlow {
    std::optional<NetworkEndpoint> remoteEndpoint;
};

// A flow seen as a web page load rather than a socket.
struct BrowserFlow {
    std::string url;
};

using FilterFlow = std::variant<SocketFlow, BrowserFlow>;

enum class FilterVerdict { Allow, Drop };

// Which traffic a filter host hands to its provider.

enum class NetworkProtocol { Any, TCP, UDP };
enum class TrafficDirection { Any, Inbound, Outbound };

// Matches flows whose remote address lies in remoteNetwork/remotePrefix (prefix 0: every address
// of the host's family) and whose remote port is remoteNetwork.port ("0" or empty: any port).
struct NetworkRule {
    HostEndpoint remoteNetwork;
    int remotePrefix = 0;
    std::optional<HostEndpoint> localNetwork;
    int localPrefix = 0;
    NetworkProtocol protocol = NetworkProtocol::Any;
    TrafficDirection direction = TrafficDirection::Any;
};

enum class FilterAction { Allow, Drop, FilterData };

struct FilterRule {
    NetworkRule networkRule;
    FilterAction action = FilterAction::FilterData;   // FilterData: ask the provider
};

struct FilterSettings {
    std::vector<FilterRule> rules;
    FilterAction defaultAction = FilterAction::Allow;
};

} // namespace quelmo
