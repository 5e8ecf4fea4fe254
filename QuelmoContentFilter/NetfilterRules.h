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
    // Where allowed SYNs go from our chain: it takes our bit off their mark, and its end returns
    // them to the security table's OUTPUT after the jump (reached by goto, not by jump).
    QString passChain() const { return chain + QStringLiteral("-PASS"); }
    quint16 queueNumber = 7443;
    // SYNs that may wait in the queue for a verdict. Only SYNs the filter could refuse are
    // queued (the listed endpoints, DNS over TLS): a stalled filter holds up those alone, and
    // only until the watchdog has the service restarted. The queue fails open: once it holds
    // this many, or its reader's socket is full, the kernel lets new SYNs pass unchecked.
    // Whatever passes that way has been through every rule of the filter table already: the
    // queue decides after them.
    quint32 queueLength = 256;
    // A mark bit of ours. An allowed SYN goes back through the security table's OUTPUT with it
    // added to whatever mark it carries, which sends it on past our chain, which takes the bit
    // off again: the rules after our jump there (another tool's SECMARK, say) still see it, and
    // see it as if the filter were not there. Not a bit of the DNS proxy's exemption mark
    // (0x71646e73) nor of the marks VPN clients and container networks commonly set (such as
    // 0x6d6f6c65, 0xff0000, 0xf00, 0xe000). A SYN that reaches our chain with it set already
    // passes unchecked: another tool that sets it (which takes CAP_NET_ADMIN) needs it changed.
    quint32 allowMark = 0x02000000;
    // Connections made from inside this cgroup (version 2, path from its root) pass unfiltered:
    // the DNS proxy daemon's own slice, whose fallback to a public resolver's address must
    // work. No ordinary user's process can join it. Empty: nothing passes.
    QString exemptCgroup = QStringLiteral("/quelmo.slice/quelmo-dnsproxy.slice");
    // DNS over TLS goes around the DNS proxy as surely as DoH does: every connection to this
    // port is queued and refused, whatever its address (the exempt cgroup's pass). 0: none.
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

// The table of our chains. Its OUTPUT is a base chain of its own that runs after every rule of
// the filter table, so another tool's DROP or REJECT there decides first, its ACCEPT does not
// skip ours, and our accept, the queue's bypass while no reader is bound and its fail-open
// (each an accept that ends the base chain it happens in) skip nothing of the filter table.
// The REJECT target is the filter table's alone: refusals here are queue verdicts.
QString chainTable();
// Where earlier versions placed the same chains; removed with ours, never placed.
QString formerChainTable();

// Our chain of one address family, and the jump to it that comes first in the security table's
// OUTPUT for TCP SYNs: SYNs the filter allowed go on through the pass chain, SYNs of the exempt
// cgroup return at once, SYNs to the DNS-over-TLS port and those of rules that ask the provider
// go to the netfilter queue (bypassed while no reader is bound), the rest returns (allowed).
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

// The pass chain's one rule: our allow bit taken off.
QList<NetfilterRule> passRules(const NetfilterOptions& options);

// What an iptables-restore script changes in one transaction, and nothing else (--noflush): the
// chain emptied and filled with `rules` (created when missing; the pass chain with it),
// `staleJumps` jumps to it removed from OUTPUT and one put first. Done at once, there is no
// moment without a filter.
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

// A family's security table as `iptables -t security -S` lists it, cut down to what we look at.
struct NetfilterListing {
    QStringList chain;    // our chains: their "-N" lines and their rules, as listed
    QStringList output;   // the rules of OUTPUT, in order
};
NetfilterListing parseListing(const QString& listing, const NetfilterOptions& options);
// Lists the whole security table of a family.
QStringList listArguments();

// What a family must look like while we filter, in the kernel's own spelling. Built from what we
// placed: our chains' lines (which no one else writes), and the jump: the rule of OUTPUT whose
// target is our chain, never merely whatever rule comes first.
struct NetfilterWanted {
    QStringList chain;
    QString jump;
    bool operator==(const NetfilterWanted&) const = default;
};
// None when the listing does not show what was placed: our chain holding `ruleCount` rules, the
// pass chain its rule, and a jump to our chain.
std::optional<NetfilterWanted> wantedAfterPlacing(const NetfilterListing& listing, qsizetype ruleCount,
                                                  const NetfilterOptions& options);
// What puts `now` back to `wanted`: the chain refilled with `rules` when it differs, our jump
// first in OUTPUT (every other copy of it removed). Another program's rules are never touched.
NetfilterChange repairFor(const NetfilterListing& now, const NetfilterWanted& wanted, const QList<NetfilterRule>& rules);

// Pieces of the tear-down of `table`, which runs until the jump is gone and then drops our chain
// and, no longer named by it, the pass chain.
QStringList jumpDeleteArguments(const QString& table, const NetfilterOptions& options);
QStringList chainFlushArguments(const QString& table, const QString& chain);
QStringList chainDeleteArguments(const QString& table, const QString& chain);
QStringList chainListArguments(const QString& table, const QString& chain);

QString programName(IpFamily family);
QString restoreProgramName(IpFamily family);
// Whether a text stays one word of an iptables-restore line (no blanks, quotes or backslashes).
bool isPlainArgument(const QString& argument);

} // namespace quelmo
