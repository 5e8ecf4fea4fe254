#pragma once

#include "FilterFlow.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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

// A rule of our chain, as iptables arguments after `-A CHAIN`.
struct NetfilterRule {
    QStringList arguments;
    // May fail without failing the rest (the exemption, whose cgroup may not exist): the chain is
    // then placed without it.
    bool optional = false;
    bool operator==(const NetfilterRule&) const = default;
};

// Our chain of one address family, and the jump to it that comes first in OUTPUT for TCP SYNs:
// SYNs of the exempt cgroup return at once, SYNs to the DNS-over-TLS port are answered with a
// reset, rules that ask the provider send the SYN to the netfilter queue (bypassed while no
// reader is bound), a packet carrying the reject mark is answered with a reset, the rest returns
// (allowed).
struct NetfilterChain {
    IpFamily family = IpFamily::IPv4;
    QList<NetfilterRule> rules;
    bool operator==(const NetfilterChain&) const = default;
};

struct NetfilterPlan {
    QList<NetfilterChain> chains;   // one per family that has rules, in the order of the rules
    QString error;                  // settings this host cannot express
};
NetfilterPlan installPlan(const FilterSettings& settings, const NetfilterOptions& options);

// What an iptables-restore script changes in one transaction, and nothing else (--noflush): the
// chain emptied and filled with `rules` (created when missing), `staleJumps` jumps to it removed
// from OUTPUT and one put first. Done at once, there is no moment without a filter.
struct NetfilterChange {
    std::optional<QList<NetfilterRule>> refill;   // none: the chain stays as it is
    int staleJumps = 0;
    bool insertJump = false;
    bool needed() const { return refill || staleJumps > 0 || insertJump; }
    bool operator==(const NetfilterChange&) const = default;
};
QByteArray restoreScript(const NetfilterChange& change, const NetfilterOptions& options);
// `iptables-restore` arguments: wait for the lock, change only what the script names.
QStringList restoreArguments();

// A family's filter table as `iptables -S` lists it, cut down to what we look at.
struct NetfilterListing {
    QStringList chain;    // our chain: its "-N" line and its rules, as listed
    QStringList output;   // the rules of OUTPUT, in order
};
NetfilterListing parseListing(const QString& listing, const NetfilterOptions& options);
// Lists the whole filter table of a family.
QStringList listArguments();

// What a family must look like while we filter, in the kernel's own spelling. Built from what we
// placed: our chain's lines (which no one else writes), and the jump: the rule of OUTPUT whose
// target is our chain, never merely whatever rule comes first.
struct NetfilterWanted {
    QStringList chain;
    QString jump;
    bool operator==(const NetfilterWanted&) const = default;
};
// None when the listing does not show what was placed: our chain holding `ruleCount` rules and a
// jump to it.
std::optional<NetfilterWanted> wantedAfterPlacing(const NetfilterListing& listing, qsizetype ruleCount,
                                                  const NetfilterOptions& options);
// What puts `now` back to `wanted`: the chain refilled with `rules` when it differs, our jump
// first in OUTPUT (every other copy of it removed). Another program's rules are never touched.
NetfilterChange repairFor(const NetfilterListing& now, const NetfilterWanted& wanted, const QList<NetfilterRule>& rules);

// Pieces of the tear-down, which runs until the jump is gone and then drops the chain.
QStringList jumpDeleteArguments(const NetfilterOptions& options);
QStringList chainFlushArguments(const NetfilterOptions& options);
QStringList chainDeleteArguments(const NetfilterOptions& options);
QStringList chainListArguments(const NetfilterOptions& options);

QString programName(IpFamily family);
QString restoreProgramName(IpFamily family);
// Whether a text stays one word of an iptables-restore line (no blanks, quotes or backslashes).
bool isPlainArgument(const QString& argument);

} // namespace quelmo
