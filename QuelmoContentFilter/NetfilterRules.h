#pragma once

#include "FilterFlow.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace quelmo {

enum class IpFamily { IPv4, IPv6 };

struct NetfilterOptions {
    QString chain = QStringLiteral("QUELMO-CONTENTFILTER");
    quint16 queueNumber = 7443;
    // SYNs that may wait in the queue for a verdict. The queue fails open: once it holds this
    // many, or its reader's socket is full (the filter stopped or hangs), the kernel lets new
    // SYNs pass unchecked, so a stalled filter holds up this many connections at most, and those
    // only until the watchdog has the service restarted.
    quint32 queueLength = 256;
    // Set on a packet the provider drops, so that the chain answers it with a TCP reset: the
    // connecting program then fails at once instead of retrying its SYN for minutes.
    quint32 rejectMark = 0x7175656c;
    // Connections made from inside this cgroup (version 2, path from its root) pass unfiltered:
    // the DNS proxy daemon's own slice, whose fallback to a public resolver's address must
    // work. No ordinary user's process can join it. Empty: nothing passes.
    QString exemptCgroup = QStringLiteral("/quelmo.slice/quelmo-dnsproxy.slice");
    // DNS over TLS goes around the DNS proxy as surely as DoH does: every connection to this
    // port is answered with a reset, whatever its address (the exempt cgroup's pass). 0: none.
    quint16 dnsOverTlsPort = 853;
};

// One iptables (IPv4) or ip6tables (IPv6) invocation, as an argument list.
struct NetfilterCommand {
    IpFamily family;
    QStringList arguments;
    // A failure is reported and the rest goes on (the exemption, whose cgroup may not exist).
    bool optional = false;
    bool operator==(const NetfilterCommand&) const = default;
};

// Filter settings as a chain of our own per address family, jumped to from OUTPUT for TCP SYNs:
// SYNs of the exempt cgroup return at once, SYNs to the DNS-over-TLS port are answered with a
// reset, rules that ask the provider send the SYN to the
// netfilter queue (bypassed while no reader is bound), a packet carrying the reject mark is
// answered with a reset, the rest returns (allowed).
struct NetfilterPlan {
    QList<NetfilterCommand> commands;   // in order; any failure fails the whole
    QList<IpFamily> families;           // families that get a chain
    QString error;                      // settings this host cannot express
};
NetfilterPlan installPlan(const FilterSettings& settings, const NetfilterOptions& options);

// Pieces of the tear-down, which runs until the jump is gone and then drops the chain.
QStringList jumpDeleteArguments(const NetfilterOptions& options);
QStringList chainFlushArguments(const NetfilterOptions& options);
QStringList chainDeleteArguments(const NetfilterOptions& options);
QStringList chainListArguments(const NetfilterOptions& options);
// Lists the first rule of OUTPUT, where the jump to our chain belongs.
QStringList firstOutputRuleArguments();

QString programName(IpFamily family);

} // namespace quelmo
