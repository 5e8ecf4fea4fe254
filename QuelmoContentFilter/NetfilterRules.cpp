/*
 * Turns filter settings into one iptables chain per address family and builds every argument list
 * and iptables-restore script used to place, check, mend and remove those chains. installPlan
 * checks the settings and yields the planned chains, and restoreScript writes a NetfilterChange as
 * a single transaction. parseListing cuts an `-S` listing of the security table down to our two
 * chains and OUTPUT. wantedAfterPlacing records the listing that placing produced, and repairFor
 * compares each later listing with it to derive the next change.
 */
#include "NetfilterRules.h"

#include <arpa/inet.h>

namespace quelmo {

namespace {

// Each iptables run waits for the xtables lock instead of failing while another run holds it.
const QString wait = QStringLiteral("-w");
const QString tableOption = QStringLiteral("-t");

// The jump's match and target, shared by restoreScript's -D and -I and by jumpDeleteArguments, so
// a delete names exactly the rule an insert placed.
QStringList jumpSpec(const NetfilterOptions& options)
{
    return {QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--syn"), QStringLiteral("-j"), options.chain};
}

QStringList queueTarget(const NetfilterOptions& options)
{
    // --queue-bypass lets packets pass while no reader is bound to the queue, so a stopped host
    // leaves traffic unfiltered rather than blocked.
    return {QStringLiteral("-j"), QStringLiteral("NFQUEUE"), QStringLiteral("--queue-num"), QString::number(options.queueNumber),
            QStringLiteral("--queue-bypass")};
}

// Matches the kernel's spelling of a rule whose target is our chain; a rule that ends in the pass
// chain's name does not match, because that name ends in "-PASS".
bool jumpsToChain(const QString& rule, const NetfilterOptions& options)
{
    return rule.endsWith(QStringLiteral(" -j ") + options.chain);
}

// Only a literal address yields a family, so ruleLine refuses hostnames; the 16-byte buffer holds
// either family's address.
std::optional<IpFamily> familyOf(const std::string& host)
{
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1)
        return IpFamily::IPv4;
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1)
        return IpFamily::IPv6;
    return std::nullopt;
}

QString describe(const NetworkRule& rule)
{
    return QStringLiteral("%1/%2 port %3")
        .arg(QString::fromStdString(rule.remoteNetwork.hostname))
        .arg(rule.remotePrefix)
        .arg(QString::fromStdString(rule.remoteNetwork.port));
}

// The match and target of one filter rule inside the chain, or an error text.
struct RuleLine {
    IpFamily family = IpFamily::IPv4;
    QStringList arguments;
    QString error;
};

RuleLine ruleLine(const FilterRule& filterRule, const NetfilterOptions& options)
{
    const NetworkRule& rule = filterRule.networkRule;
    RuleLine line;
    const auto unsupported = [&](const QString& why) {
        line.error = QStringLiteral("unsupported filter rule %1: %2").arg(describe(rule), why);
        return line;
    };
    if (rule.direction != TrafficDirection::Outbound)
        return unsupported(QStringLiteral("only outbound traffic can be filtered"));
    if (rule.protocol != NetworkProtocol::TCP)
        return unsupported(QStringLiteral("only TCP can be filtered"));
    if (rule.localNetwork)
        return unsupported(QStringLiteral("local networks are not supported"));

    const auto family = familyOf(rule.remoteNetwork.hostname);
    if (!family)
        return unsupported(QStringLiteral("the remote network is not an address"));
    line.family = *family;
    const int maxPrefix = *family == IpFamily::IPv4 ? 32 : 128;
    if (rule.remotePrefix < 0 || rule.remotePrefix > maxPrefix)
        return unsupported(QStringLiteral("bad prefix"));

    line.arguments = {QStringLiteral("-p"), QStringLiteral("tcp")};
    // Prefix 0 matches every address, so no -d is added.
    if (rule.remotePrefix > 0)
        line.arguments << QStringLiteral("-d")
                       << QStringLiteral("%1/%2").arg(QString::fromStdString(rule.remoteNetwork.hostname)).arg(rule.remotePrefix);

    const QString port = QString::fromStdString(rule.remoteNetwork.port);
    // An empty port or "0" means every port and adds no --dport; a number written with a leading
    // '+' is refused.
    if (!port.isEmpty() && port != QLatin1String("0")) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (!ok || number < 1 || number > 65535 || port.startsWith(QLatin1Char('+')))
            return unsupported(QStringLiteral("bad port"));
        line.arguments << QStringLiteral("--dport") << QString::number(number);
    }

    switch (filterRule.action) {
    case FilterAction::FilterData:
        line.arguments << queueTarget(options);
        break;
    case FilterAction::Drop:
        // No REJECT outside the filter table: the SYN is dropped, and the connect times out.
        line.arguments << QStringLiteral("-j") << QStringLiteral("DROP");
        break;
    case FilterAction::Allow:
        // RETURN ends our chain for the SYN, so no later rule of ours sees it, and OUTPUT goes on
        // after the jump.
        line.arguments << QStringLiteral("-j") << QStringLiteral("RETURN");
        break;
    }
    return line;
}

} // namespace

QString chainTable() { return QStringLiteral("security"); }
QString formerChainTable() { return QStringLiteral("filter"); }

QString programName(IpFamily family)
{
    return family == IpFamily::IPv4 ? QStringLiteral("iptables") : QStringLiteral("ip6tables");
}

QString restoreProgramName(IpFamily family) { return programName(family) + QStringLiteral("-restore"); }

bool isPlainArgument(const QString& argument)
{
    // An empty word would vanish from an iptables-restore line and shift the words after it.
    if (argument.isEmpty())
        return false;
    for (const QChar c : argument) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
            c == QLatin1Char('\\'))
            return false;
    }
    return true;
}

// Every rule is checked before any chain is built, so one bad rule fails the whole plan and yields
// no chains. Families appear in the order of their first rule, and settings without rules give no
// chains and no error.
NetfilterPlan installPlan(const FilterSettings& settings, const NetfilterOptions& options)
{
    NetfilterPlan plan;
    if (settings.defaultAction != FilterAction::Allow) {
        plan.error = QStringLiteral("unsupported filter settings: the default action must allow");
        return plan;
    }
    // The rules go to iptables-restore as words of a line.
    if (!options.exemptCgroup.isEmpty() && !isPlainArgument(options.exemptCgroup)) {
        plan.error = QStringLiteral("unsupported exempt cgroup path: %1").arg(options.exemptCgroup);
        return plan;
    }

    QList<IpFamily> families;
    QList<RuleLine> lines;
    for (const FilterRule& rule : settings.rules) {
        RuleLine line = ruleLine(rule, options);
        if (!line.error.isEmpty()) {
            plan.error = line.error;
            return plan;
        }
        if (!families.contains(line.family))
            families << line.family;
        lines << line;
    }

    const auto markMatch = [](quint32 bit) {
        // With the default bit the match reads "--mark 0x2000000/0x2000000": it tests our bit
        // alone, whatever other bits another tool has set.
        const QString bits = QStringLiteral("0x%1").arg(bit, 0, 16);
        return QStringList{QStringLiteral("-m"), QStringLiteral("mark"), QStringLiteral("--mark"), bits + QLatin1Char('/') + bits};
    };
    for (IpFamily family : std::as_const(families)) {
        NetfilterChain chain{family, {}};
        // First: a SYN the provider allowed is back here, and nothing of ours applies to it again.
        chain.rules << NetfilterRule{markMatch(options.allowMark) + QStringList{QStringLiteral("-g"), options.passChain()}};
        // The exemption is flagged optional, so a missing cgroup leaves the chain placed without
        // it.
        if (!options.exemptCgroup.isEmpty()) {
            chain.rules << NetfilterRule{{QStringLiteral("-m"), QStringLiteral("cgroup"), QStringLiteral("--path"), options.exemptCgroup,
                                          QStringLiteral("-j"), QStringLiteral("RETURN")},
                                         true};
        }
        // The filter host refuses every one of these it is asked about.
        if (options.dnsOverTlsPort != 0) {
            chain.rules << NetfilterRule{QStringList{QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--dport"),
                                                     QString::number(options.dnsOverTlsPort)}
                                         + queueTarget(options)};
        }
        // Rules keep the order of the settings, after the fixed rules above, and the first rule
        // that matches a SYN decides.
        for (const RuleLine& line : std::as_const(lines)) {
            if (line.family == family)
                chain.rules << NetfilterRule{line.arguments};
        }
        plan.chains << chain;
    }
    return plan;
}

QList<NetfilterRule> passRules(const NetfilterOptions& options)
{
    // --set-xmark with value 0 and our bit as mask clears that bit alone and keeps every other bit
    // of the mark.
    return {NetfilterRule{{QStringLiteral("-j"), QStringLiteral("MARK"), QStringLiteral("--set-xmark"),
                           QStringLiteral("0x0/0x%1").arg(options.allowMark, 0, 16)}}};
}

QByteArray restoreScript(const NetfilterChange& change, const NetfilterOptions& options)
{
    const auto line = [](const QStringList& words) { return words.join(QLatin1Char(' ')).toUtf8() + '\n'; };
    // One table section ending in a single COMMIT, so every line below takes effect together or
    // not at all.
    QByteArray script = '*' + chainTable().toUtf8() + '\n';
    if (change.refill) {
        // Declaring a chain that exists empties it (--noflush keeps every other chain).
        script += ':' + options.chain.toUtf8() + " - [0:0]\n";
        script += ':' + options.passChain().toUtf8() + " - [0:0]\n";
        for (const NetfilterRule& rule : *change.refill)
            script += line(QStringList{QStringLiteral("-A"), options.chain} + rule.arguments);
        for (const NetfilterRule& rule : passRules(options))
            script += line(QStringList{QStringLiteral("-A"), options.passChain()} + rule.arguments);
    }
    // Deleted before the new one goes in: a delete takes the first rule that matches.
    for (int i = 0; i < change.staleJumps; ++i)
        script += line(QStringList{QStringLiteral("-D"), QStringLiteral("OUTPUT")} + jumpSpec(options));
    // Position 1 puts the jump ahead of every rule of OUTPUT.
    if (change.insertJump)
        script += line(QStringList{QStringLiteral("-I"), QStringLiteral("OUTPUT"), QStringLiteral("1")} + jumpSpec(options));
    script += "COMMIT\n";
    return script;
}

QStringList restoreArguments() { return {wait, QStringLiteral("--noflush")}; }

// Lines keep the listing's order, so OUTPUT's first entry is the first rule; lines of other chains
// are dropped, and trimming also removes a trailing carriage return.
NetfilterListing parseListing(const QString& listing, const NetfilterOptions& options)
{
    NetfilterListing parsed;
    const QStringList created{QStringLiteral("-N ") + options.chain, QStringLiteral("-N ") + options.passChain()};
    const QString ours = QStringLiteral("-A ") + options.chain + QLatin1Char(' ');
    const QString pass = QStringLiteral("-A ") + options.passChain() + QLatin1Char(' ');
    const QString output = QStringLiteral("-A OUTPUT ");
    for (const QString& text : listing.split(QLatin1Char('\n'))) {
        const QString line = text.trimmed();
        if (created.contains(line) || line.startsWith(ours) || line.startsWith(pass))
            parsed.chain << line;
        else if (line.startsWith(output))
            parsed.output << line;
    }
    return parsed;
}

QStringList listArguments() { return {wait, tableOption, chainTable(), QStringLiteral("-S")}; }

// A placed chain lists its rules, the pass rule and the two "-N" lines. With three rules that
// makes six lines, and any other count means the placing did not hold.
std::optional<NetfilterWanted> wantedAfterPlacing(const NetfilterListing& listing, qsizetype ruleCount, const NetfilterOptions& options)
{
    if (listing.chain.size() != ruleCount + passRules(options).size() + 2 || !listing.chain.contains(QStringLiteral("-N ") + options.chain)
        || !listing.chain.contains(QStringLiteral("-N ") + options.passChain()))
        return std::nullopt;
    // Placed first, but another program may have put a rule ahead of it since: the jump is the
    // rule that targets our chain.
    for (const QString& rule : listing.output) {
        if (jumpsToChain(rule, options))
            return NetfilterWanted{listing.chain, rule};
    }
    return std::nullopt;
}

// The chain is refilled whenever any listed line differs, in order or in content. For example,
// OUTPUT listed as [another rule, our jump] gives staleJumps 1 and insertJump, and the script
// deletes that copy before putting one first.
NetfilterChange repairFor(const NetfilterListing& now, const NetfilterWanted& wanted, const QList<NetfilterRule>& rules)
{
    NetfilterChange change;
    if (now.chain != wanted.chain)
        change.refill = rules;
    // value(0) yields an empty string when OUTPUT is empty, which never equals the wanted jump, so
    // the jump is then inserted.
    if (now.output.value(0) != wanted.jump) {
        change.staleJumps = int(now.output.count(wanted.jump));
        change.insertJump = true;
    }
    return change;
}

QStringList jumpDeleteArguments(const QString& table, const NetfilterOptions& options)
{
    // Each run deletes a single copy of the jump, so tear-down repeats it until it fails.
    return QStringList{wait, tableOption, table, QStringLiteral("-D"), QStringLiteral("OUTPUT")} + jumpSpec(options);
}

QStringList chainFlushArguments(const QString& table, const QString& chain) { return {wait, tableOption, table, QStringLiteral("-F"), chain}; }
// iptables refuses -X on a chain that still holds rules or is still referenced, which is why
// tear-down flushes and removes the jump before it.
QStringList chainDeleteArguments(const QString& table, const QString& chain) { return {wait, tableOption, table, QStringLiteral("-X"), chain}; }
QStringList chainListArguments(const QString& table, const QString& chain) { return {wait, tableOption, table, QStringLiteral("-S"), chain}; }

} // namespace quelmo
