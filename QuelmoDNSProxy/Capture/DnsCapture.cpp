#include "DnsCapture.h"

#include <nftables/libnftables.h>

#include <sys/stat.h>

#include <memory>

namespace quelmo {

namespace {

struct NftOutcome {
    QString error; // empty: done
    QString output;
};

} // namespace

// One libnftables context for every command: making one costs more than most commands, the
// more so under the daemon's fixed allocator thresholds, and every ruleset change asks it.
struct DnsCapture::Nft {
    std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context{nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free};
    Nft()
    {
        if (context) {
            nft_ctx_buffer_output(context.get());
            nft_ctx_buffer_error(context.get());
        }
    }
};

namespace {

// One libnftables run of `commands`: everything in it is one transaction.
NftOutcome runNft(nft_ctx* context, const QString& commands)
{
    if (!context)
        return {QStringLiteral("libnftables could not be set up"), {}};
    const int status = nft_run_cmd_from_buffer(context, commands.toUtf8().constData());
    // Reading a buffer empties it for the next command: both are read every time.
    NftOutcome outcome{{}, QString::fromUtf8(nft_ctx_get_output_buffer(context))};
    const QString errors = QString::fromUtf8(nft_ctx_get_error_buffer(context));
    if (status != 0) {
        // Its first line says why ("Error: Could not process rule: Operation not permitted"); the
        // rest quotes the command back.
        outcome.error = errors.section(QLatin1Char('\n'), 0, 0).trimmed();
        for (const QLatin1String prefix : {QLatin1String("netlink: "), QLatin1String("Error: ")}) {
            if (outcome.error.startsWith(prefix))
                outcome.error = outcome.error.mid(prefix.size());
        }
        if (outcome.error.isEmpty())
            outcome.error = QStringLiteral("nftables refused the command");
    }
    return outcome;
}

// The table as the kernel holds it, in nft's one canonical form whatever spelling placed it.
NftOutcome listTable(nft_ctx* context, const QString& table)
{
    return runNft(context, QStringLiteral("list table inet %1").arg(table));
}

QString target(const ListenAddress& listen)
{
    const bool v6 = listen.address.protocol() == QAbstractSocket::IPv6Protocol;
    const QString port = QLatin1Char(':') + QString::number(listen.port);
    // A proxy listening on every IPv6 address takes each query at the asker's own address: a
    // socket bound to a link (a resolver's for `fe80::1%eth0`) can reach that, never ::1.
    if (v6 && listen.address == QHostAddress::AnyIPv6)
        return QStringLiteral("ip6 saddr") + port;
    const QString address = listen.address.toString();
    return (v6 ? QLatin1Char('[') + address + QLatin1Char(']') : address) + port;
}

} // namespace

DnsCapture::DnsCapture(QString table) : m_table(std::move(table)) {}

DnsCapture::~DnsCapture() = default;

nft_ctx* DnsCapture::nft() const
{
    if (!m_nft)
        m_nft = std::make_unique<Nft>();
    return m_nft->context.get();
}

QString DnsCapture::lockName() const
{
    struct stat ns {};
    if (::stat("/proc/self/ns/net", &ns) != 0)
        return QStringLiteral("dnsproxy-%1.lock").arg(m_table);
    // A namespace's number is used again only once nothing is left in it: never while a copy
    // holding this lock runs there.
    return QStringLiteral("dnsproxy-%1-net%2.lock").arg(m_table).arg(quint64(ns.st_ino));
}

QString DnsCapture::placeScript() const
{
    // Adding then deleting the table first makes the load replace one that is there, and
    // succeed when none is.
    QString script = QStringLiteral("add table inet %1\ndelete table inet %1\ntable inet %1 {\n"
                                    "  chain output {\n"
                                    "    type nat hook output priority -100; policy accept;\n"
                                    // Without it the proxy's own bootstrap queries would come back to it.
                                    "    meta mark 0x%2 return\n")
                         .arg(m_table)
                         .arg(exemptMark, 0, 16);
    // A loopback destination leaving by another device never comes back: the asker's own address
    // on that device stays on this machine.
    if (const quint16 any = m_targets.ipv4Aliases[0]; any != 0)
        script += QStringLiteral("    ip daddr 127.0.0.0/8 oifname != \"lo\" udp dport { 53, %1 } dnat ip to ip saddr:%1\n").arg(any);
    script += QStringLiteral("    ip daddr 127.0.0.0/8 return\n"
                             "    ip6 daddr ::1 return\n"
                             "    udp dport 53 meta nfproto ipv4 dnat ip to %1\n")
                  .arg(target(m_targets.ipv4));
    if (m_targets.ipv6)
        script += QStringLiteral("    udp dport 53 meta nfproto ipv6 dnat ip6 to %1\n").arg(target(*m_targets.ipv6));
    script += QStringLiteral("  }\n");
    // Listening on every address, the proxy's port is for this machine's redirected queries
    // alone, never for the network's: its socket takes only what arrived through loopback
    // (UdpFlow), and this chain says so again while the table is there.
    if (m_targets.ipv6 && m_targets.ipv6->address == QHostAddress::AnyIPv6) {
        script += QStringLiteral("  chain input {\n"
                                 "    type filter hook input priority -100; policy accept;\n"
                                 "    meta nfproto ipv6 udp dport %1 iif != \"lo\" drop\n"
                                 "  }\n")
                      .arg(m_targets.ipv6->port);
    }
    script += QStringLiteral("}\n");
    return script;
}

QString DnsCapture::place()
{
    m_placed.clear();
    if (const NftOutcome placed = runNft(nft(), placeScript()); !placed.error.isEmpty())
        return placed.error;
    // What the kernel holds now is what later checks compare with.
    const NftOutcome listed = listTable(nft(), m_table);
    // The load went through, so it can be read: another program removed it at once.
    if (!listed.error.isEmpty() || listed.output.isEmpty())
        return QStringLiteral("another program removed it as soon as it was placed (%1)").arg(listed.error);
    m_placed = listed.output;
    return {};
}

QString DnsCapture::remove()
{
    m_placed.clear();
    return runNft(nft(), QStringLiteral("add table inet %1\ndelete table inet %1\n").arg(m_table)).error;
}

bool DnsCapture::isPlaced()
{
    return !m_placed.isEmpty() && listed() == m_placed;
}

QString DnsCapture::listed() const
{
    const NftOutcome listed = listTable(nft(), m_table);
    return listed.error.isEmpty() ? listed.output : QString();
}

} // namespace quelmo
