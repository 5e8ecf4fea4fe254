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

// Both families: removing covers one an earlier run captured even when this one does not.
const QStringList programs{QStringLiteral("iptables"), QStringLiteral("ip6tables")};

// One command on the nat table.
DnsCapture::Command natCommand(const QString& program, const QStringList& arguments)
{
    return {program, QStringList{wait, QStringLiteral("-t"), nat} + arguments};
}

// `operation` ("-I OUTPUT 1", "-D OUTPUT", "-C OUTPUT") on the jump from OUTPUT to our chain.
DnsCapture::Command jump(const QString& program, const QStringList& operation, const DnsCapture::Options& options)
{
    return natCommand(program, operation
                                   + QStringList{QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("--dport"),
                                                 QStringLiteral("53"), QStringLiteral("-j"), options.chain});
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
    const QList<Family> captured = families(m_options, m_capturesIPv6);
    for (const Family& family : captured) {
        const auto add = [&](const QStringList& arguments) { commands << natCommand(family.program, arguments); };
        add({QStringLiteral("-N"), chain});
        // Without the exemption the proxy's own bootstrap queries would come back to it.
        add({QStringLiteral("-A"), chain, QStringLiteral("-m"), QStringLiteral("mark"), QStringLiteral("--mark"),
             QStringLiteral("0x%1").arg(exemptMark, 0, 16), QStringLiteral("-j"), QStringLiteral("RETURN")});
        add({QStringLiteral("-A"), chain, QStringLiteral("-d"), family.loopback, QStringLiteral("-j"), QStringLiteral("RETURN")});
        add({QStringLiteral("-A"), chain, QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-j"), QStringLiteral("DNAT"),
             QStringLiteral("--to-destination"), family.target});
    }
    // The jumps last, once every chain is whole.
    for (const Family& family : captured)
        commands << jump(family.program, {QStringLiteral("-I"), QStringLiteral("OUTPUT"), QStringLiteral("1")}, m_options);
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
    for (const QString& program : programs) {
        const Command deleteJump = jump(program, {QStringLiteral("-D"), QStringLiteral("OUTPUT")}, m_options);
        for (int i = 0; i < 8; ++i) {
            const QString error = co_await run(deleteJump);
            if (!error.isEmpty())
                break;
        }
    }
    // A chain that does not exist fails both commands: nothing to do. One that exists but cannot
    // be deleted still holds rules of ours.
    QString failure;
    for (const QString& program : programs) {
        const Command flush = natCommand(program, {QStringLiteral("-F"), m_options.chain});
        const QString flushed = co_await run(flush);
        if (!flushed.isEmpty())
            continue;
        const Command remove = natCommand(program, {QStringLiteral("-X"), m_options.chain});
        const QString error = co_await run(remove);
        if (!error.isEmpty())
            failure = error;
    }
    co_return failure;
}

QCoro::Task<bool> DnsCapture::isPlaced()
{
    QList<Command> checks;
    for (const Family& family : families(m_options, m_capturesIPv6))
        checks << jump(family.program, {QStringLiteral("-C"), QStringLiteral("OUTPUT")}, m_options);
    for (const Command& check : checks) {
        const QString error = co_await run(check);
        if (!error.isEmpty())
            co_return false;
    }
    co_return true;
}

} // namespace quelmo
