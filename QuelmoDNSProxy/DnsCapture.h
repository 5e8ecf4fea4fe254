#pragma once

#include "ProxyConfig.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quelmo {

// Brings every DNS query this machine sends over UDP to the proxy, whatever manages name
// resolution (systemd-resolved, NetworkManager, dnsmasq, a static resolv.conf, a program with a
// server of its own): netfilter nat rules, one chain per address family jumped to from OUTPUT,
// send outbound UDP port 53 to the proxy's listen address. Left alone: the proxy's own queries to
// its bootstrap servers, which carry `exemptMark` (setting a socket mark takes CAP_NET_ADMIN, which
// no ordinary user has), and queries to loopback addresses (local caches and stubs, whose own
// queries upstream are brought here in their turn). Not the proxy's whole cgroup: its check of the
// machine's resolution path must be captured like any other program's look-up. The rules live in
// the kernel only: nothing of them survives a reboot.
class DnsCapture {
public:
    static constexpr quint32 exemptMark = 0x71646e73;

    struct Options {
        ListenAddress ipv4;
        std::optional<ListenAddress> ipv6; // none: IPv6 queries are not brought anywhere
        QString chain = QStringLiteral("QUELMO-DNSPROXY");
    };

    // One iptables or ip6tables invocation.
    struct Command {
        QString program;
        QStringList arguments;
        bool operator==(const Command&) const = default;
    };

    explicit DnsCapture(Options options);

    // Places the rules (anything left by an earlier run is removed first). "" = in place, else
    // why not; a failure leaves nothing behind.
    QCoro::Task<QString> place();
    // Removes every rule of ours; doing nothing when none is there. "" = gone, else why not.
    QCoro::Task<QString> remove();
    // Whether the jumps to our chains are all in place.
    QCoro::Task<bool> isPlaced();

    // Whether IPv6 queries are captured too (when an IPv6 address is given): only while the
    // proxy listens there.
    void setCapturesIPv6(bool captures) { m_capturesIPv6 = captures; }

private:
    // The commands that place the rules, in order; every one must succeed.
    QList<Command> placeCommands() const;

    Options m_options;
    bool m_capturesIPv6 = true;
};

} // namespace quelmo
