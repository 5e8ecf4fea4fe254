#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quelmo {

// What a request that got no usable reply says of its server.
enum class UpstreamFault {
    none,
    slow,        // its own time ran out while its connection delivered or was opening
    failing,     // an HTTP error status, a reply that is no answer, a connection closed under it
    untrusted,   // the server's certificate is not trusted
    refused,     // the server's address refuses connections
    unreachable, // no connection could be made (no route, no address, no network)
    silent,      // the connection fell silent
};

// The outcome of one DoH request or of a whole resolution: the reply, or the error text of
// the last endpoint tried.
struct DnsOutcome {
    std::optional<QByteArray> reply;
    QString error;
    UpstreamFault fault = UpstreamFault::none;
    // Refused at once for want of room (see DNSResolver's slots): said once per episode, not per query.
    bool refused = false;
    int status = 0; // the HTTP error status that failed it, if one did
    bool ok() const { return reply.has_value(); }
};

} // namespace quelmo
