#include "DnsCapture.h"

#include "FlushTool.h"

namespace quelmo {

namespace {

const QString wait = QStringLiteral("-w");
const QString nat = QStringLiteral("nat");

struct Family {
    QString program;
    QString loopback;
    QString target; // the DNAT destination, address:port
};

QString destination(const ListenAddress& listen)
{
    const QString address = listen.address.toString();
    return (listen.address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address + QLatin1Char(']') : address)
        + QLatin1Char(':') + QString::number(listen.port);
}

QList<Family> families(const DnsCapture::Options& options, bool withIPv6)
{
    QList<Family> list{{QStringLiteral("iptables"), QStringLiteral("127.0.0.0/8"), destination(options.ipv4)}};
    if (options.ipv6 && withIPv6)
        list << Family{QStringLiteral("ip6tables"), QStringLiteral("::1/128"), destination(*options.ipv6)};
    return list;
}

QStringList jumpSpec(const DnsCapture::Options& options)
{
    return {QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("--dport"), QStringLiteral("53"), QStringLiteral("-j"), options.chain};
}

QCoro::Task<QString> run(DnsCapture::Command command)
{
    const QStringList line = QStringList{command.program} + command.arguments;
    const SystemToolResult result = co_await runSystemTool(line, std::chrono::seconds(20));
    co_return result.failure();
}

} // namespace

DnsCapture::DnsCapture(Options options) : m_options(std::move(options)) {}

QList<DnsCapture::Command> DnsCapture::placeCommands() const
{
    QList<Command> commands;
    const QString& chain = m_options.chain;
    for (const Family& family : families(m_options, m_capturesIPv6)) {
        const auto add = [&](const QStringList& arguments) {
            commands << Command{family.program, QStringList{wait, QStringLiteral("-t"), nat} + arguments};
        };
        add({QStringLiteral("-N"), chain});
        // Without the exemption the proxy's own bootstrap queries would come back to it.
        add({QStringLiteral("-A"), chain, QStringLiteral("-m"), QStringLiteral("mark"), QStringLiteral("--mark"),
             QStringLiteral("0x%1").arg(exemptMark, 0, 16), QStringLiteral("-j"), QStringLiteral("RETURN")});
        add({QStringLiteral("-A"), chain, QStringLiteral("-d"), family.loopback, QStringLiteral("-j"), QStringLiteral("RETURN")});
        add({QStringLiteral("-A"), chain, QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-j"), QStringLiteral("DNAT"),
             QStringLiteral("--to-destination"), family.target});
    }
    // The jumps last, once every chain is whole.
    for (const Family& family : families(m_options, m_capturesIPv6))
        commands << Command{family.program, QStringList{wait, QStringLiteral("-t"), nat, QStringLiteral("-I"), QStringLiteral("OUTPUT"),
                                                        QStringLiteral("1")} + jumpSpec(m_options)};
    return commands;
}

QList<DnsCapture::Command> DnsCapture::jumpDeleteCommands() const
{
    QList<Command> commands;
    // Both families, even when this run captures only one: an earlier run may have had both.
    for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")})
        commands << Command{program, QStringList{wait, QStringLiteral("-t"), nat, QStringLiteral("-D"), QStringLiteral("OUTPUT")} + jumpSpec(m_options)};
    return commands;
}

QList<DnsCapture::Command> DnsCapture::chainRemoveCommands() const
{
    QList<Command> commands;
    for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
        commands << Command{program, {wait, QStringLiteral("-t"), nat, QStringLiteral("-F"), m_options.chain}}
                 << Command{program, {wait, QStringLiteral("-t"), nat, QStringLiteral("-X"), m_options.chain}};
    }
    return commands;
}

QCoro::Task<QString> DnsCapture::place()
{
    co_await remove();
    const QList<Command> commands = placeCommands();
    for (const Command& command : commands) {
        const QString error = co_await run(command);
        if (!error.isEmpty()) {
            co_await remove();
            co_return error;
        }
    }
    co_return QString();
}

QCoro::Task<QString> DnsCapture::remove()
{
    // A jump inserted twice (a start racing a leftover) needs two deletes; each delete fails once
    // none is left, which is the normal end.
    const QList<Command> jumps = jumpDeleteCommands();
    for (const Command& command : jumps) {
        for (int i = 0; i < 8; ++i) {
            const QString error = co_await run(command);
            if (!error.isEmpty())
                break;
        }
    }
    // A chain that does not exist fails both commands: nothing to do. One that exists but cannot
    // be deleted still holds rules of ours.
    QString failure;
    const QList<Command> chains = chainRemoveCommands();
    for (qsizetype i = 0; i + 1 < chains.size(); i += 2) {
        const QString flushed = co_await run(chains[i]);
        if (!flushed.isEmpty())
            continue;
        const QString error = co_await run(chains[i + 1]);
        if (!error.isEmpty())
            failure = error;
    }
    co_return failure;
}

QCoro::Task<bool> DnsCapture::isPlaced()
{
    QList<Command> checks;
    for (const Family& family : families(m_options, m_capturesIPv6))
        checks << Command{family.program, QStringList{wait, QStringLiteral("-t"), nat, QStringLiteral("-C"), QStringLiteral("OUTPUT")} + jumpSpec(m_options)};
    for (const Command& check : checks) {
        const QString error = co_await run(check);
        if (!error.isEmpty())
            co_return false;
    }
    co_return true;
}

} // namespace quelmo
