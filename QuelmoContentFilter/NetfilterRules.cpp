#include "NetfilterRules.h"

#include <arpa/inet.h>

namespace quelmo {

namespace {

const QString wait = QStringLiteral("-w");

QStringList jumpSpec(const NetfilterOptions& options)
{
    return {QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--syn"), QStringLiteral("-j"), options.chain};
}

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
    if (rule.remotePrefix > 0)
        line.arguments << QStringLiteral("-d")
                       << QStringLiteral("%1/%2").arg(QString::fromStdString(rule.remoteNetwork.hostname)).arg(rule.remotePrefix);

    const QString port = QString::fromStdString(rule.remoteNetwork.port);
    if (!port.isEmpty() && port != QLatin1String("0")) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (!ok || number < 1 || number > 65535 || port.startsWith(QLatin1Char('+')))
            return unsupported(QStringLiteral("bad port"));
        line.arguments << QStringLiteral("--dport") << QString::number(number);
    }

    switch (filterRule.action) {
    case FilterAction::FilterData:
        line.arguments << QStringLiteral("-j") << QStringLiteral("NFQUEUE") << QStringLiteral("--queue-num")
                       << QString::number(options.queueNumber) << QStringLiteral("--queue-bypass");
        break;
    case FilterAction::Drop:
        line.arguments << QStringLiteral("-j") << QStringLiteral("REJECT") << QStringLiteral("--reject-with")
                       << QStringLiteral("tcp-reset");
        break;
    case FilterAction::Allow:
        line.arguments << QStringLiteral("-j") << QStringLiteral("RETURN");
        break;
    }
    return line;
}

} // namespace

QString programName(IpFamily family)
{
    return family == IpFamily::IPv4 ? QStringLiteral("iptables") : QStringLiteral("ip6tables");
}

NetfilterPlan installPlan(const FilterSettings& settings, const NetfilterOptions& options)
{
    NetfilterPlan plan;
    if (settings.defaultAction != FilterAction::Allow) {
        plan.error = QStringLiteral("unsupported filter settings: the default action must allow");
        return plan;
    }

    QList<RuleLine> lines;
    for (const FilterRule& rule : settings.rules) {
        RuleLine line = ruleLine(rule, options);
        if (!line.error.isEmpty()) {
            plan.error = line.error;
            return plan;
        }
        if (!plan.families.contains(line.family))
            plan.families << line.family;
        lines << line;
    }

    for (IpFamily family : std::as_const(plan.families)) {
        const auto add = [&](const QStringList& arguments) { plan.commands << NetfilterCommand{family, QStringList{wait} + arguments}; };
        add({QStringLiteral("-N"), options.chain});
        if (!options.exemptCgroup.isEmpty()) {
            plan.commands << NetfilterCommand{family,
                                              {wait, QStringLiteral("-A"), options.chain, QStringLiteral("-m"), QStringLiteral("cgroup"),
                                               QStringLiteral("--path"), options.exemptCgroup, QStringLiteral("-j"), QStringLiteral("RETURN")},
                                              true};
        }
        if (options.dnsOverTlsPort != 0) {
            add({QStringLiteral("-A"), options.chain, QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("--dport"),
                 QString::number(options.dnsOverTlsPort), QStringLiteral("-j"), QStringLiteral("REJECT"), QStringLiteral("--reject-with"),
                 QStringLiteral("tcp-reset")});
        }
        add({QStringLiteral("-A"), options.chain, QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("-m"),
             QStringLiteral("mark"), QStringLiteral("--mark"), QStringLiteral("0x%1").arg(options.rejectMark, 0, 16),
             QStringLiteral("-j"), QStringLiteral("REJECT"), QStringLiteral("--reject-with"), QStringLiteral("tcp-reset")});
        for (const RuleLine& line : std::as_const(lines)) {
            if (line.family == family)
                add(QStringList{QStringLiteral("-A"), options.chain} + line.arguments);
        }
        add(QStringList{QStringLiteral("-I"), QStringLiteral("OUTPUT"), QStringLiteral("1")} + jumpSpec(options));
    }
    return plan;
}

QStringList jumpDeleteArguments(const NetfilterOptions& options)
{
    return QStringList{wait, QStringLiteral("-D"), QStringLiteral("OUTPUT")} + jumpSpec(options);
}

QStringList chainFlushArguments(const NetfilterOptions& options) { return {wait, QStringLiteral("-F"), options.chain}; }
QStringList chainDeleteArguments(const NetfilterOptions& options) { return {wait, QStringLiteral("-X"), options.chain}; }
QStringList chainListArguments(const NetfilterOptions& options) { return {wait, QStringLiteral("-S"), options.chain}; }
QStringList firstOutputRuleArguments() { return {wait, QStringLiteral("-S"), QStringLiteral("OUTPUT"), QStringLiteral("1")}; }

} // namespace quelmo
