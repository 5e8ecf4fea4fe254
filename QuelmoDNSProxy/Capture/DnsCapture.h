#pragma once

#include "ProxyConfig.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <stop_token>

struct nft_ctx;

namespace quelmo {

// Brings every DNS query this machine sends over UDP to the proxy, whatever manages name
// resolution (systemd-resolved, NetworkManager, dnsmasq, a static resolv.conf, a program with a
// server of its own): one nftables table of the proxy's own (family inet, a nat chain on the
// output hook) sends outbound UDP port 53 to the proxy's sockets. It is loaded through
// libnftables in one transaction, so it is there whole or not at all, and goes whole by deleting
// the table; no lock file is involved and another tool's accept in a chain of its own cannot end
// ours. Left alone: the proxy's own queries to its bootstrap servers, which carry `exemptMark`
// (setting a socket mark takes CAP_NET_ADMIN, which no ordinary user has), and queries to
// loopback addresses (local caches and stubs, whose own queries upstream are brought here in
// their turn). Not the proxy's whole cgroup: its check of the machine's resolution path must be
// captured like any other program's look-up. The table lives in the kernel only: nothing of it
// survives a reboot.
//
// Beside SocketCapture, which brings queries at the socket layer so that no NAT is undone on
// the answer (see there), the table is the net under it: it takes what those programs never
// see (a socket connected before they were attached, one of a cgroup outside theirs, a machine
// where they cannot attach at all), and a query they sent to loopback that a device given only
// in a control message (IP_PKTINFO) would take out to the network goes to the asker's own
// address instead.
class DnsCapture {
public:
    static constexpr quint32 exemptMark = 0x71646e73;
    static constexpr const char* defaultTable = "quelmo_dnsproxy";

    struct Targets {
        ListenAddress ipv4;
        std::optional<ListenAddress> ipv6; // none: IPv6 queries are left alone
        // The proxy's alias ports on every address (loopback-origin only), zeros: none. The first
        // IPv4 one also takes what the table sends to an asker's own address.
        std::array<quint16, 8> ipv4Aliases{};
        std::array<quint16, 8> ipv6Aliases{};
        bool operator==(const Targets&) const = default;
    };

    explicit DnsCapture(QString table = QString::fromLatin1(defaultTable));
    ~DnsCapture();

    const QString& table() const { return m_table; }
    // The file name of the lock a copy must hold before it touches the table. Copies fight over
    // the table of their network namespace, whatever their settings: the name holds the table's
    // name and the namespace's (without /proc, one lock for every namespace).
    QString lockName() const;

    // Where the next placement sends the queries: the sockets the proxy listens on.
    void setTargets(const Targets& targets) { m_targets = targets; }
    const Targets& targets() const { return m_targets; }

    // The ruleset text that replaces whatever table of this name is there with ours, in one
    // transaction.
    QString placeScript() const;

    // Places the table (replacing anything an earlier run left). "" = in place, else why not; a
    // failure leaves the ruleset as it was.
    QString place();
    // Deletes the table; doing nothing when none is there. "" = gone, else why not.
    QString remove();
    // Whether the table in the kernel is still the one the last placement left, rule for rule.
    bool isPlaced();
    // The table as the kernel holds it now, in nft's one canonical form; empty when it is not
    // there or cannot be read.
    QString listed() const;

    // Forgets the connection tracking entries of this machine's UDP DNS flows (to port 53) that
    // did not go to the proxy: a flow keeps its first packet's NAT, so one that began while the
    // table was missing would go on past it. So does the flow an answer begins when it arrives
    // after its own was forgotten, the other way round; it is forgotten too. Entries of flows the
    // proxy took, of its own exempted queries, to loopback, of traffic this machine did not send,
    // and of a family `targets` leaves uncaptured stay. The kernel is asked for UDP port 53
    // entries alone. Touches nothing of the object: run it off the event loop; once `stop` is
    // asked, nothing more is forgotten.
    struct FlowSweep {
        int forgotten = 0;
        QString error; // "" when every such entry is gone
    };
    static FlowSweep forgetUncapturedFlows(const Targets& targets, std::stop_token stop = {});

private:
    struct Nft;
    nft_ctx* nft() const;

    QString m_table;
    mutable std::unique_ptr<Nft> m_nft; // made on first use
    Targets m_targets;
    QString m_placed; // the table as read back after the last placement; empty: none placed
};

} // namespace quelmo
