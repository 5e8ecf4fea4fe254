#pragma once

#include "DNSMessage.h"
#include "DnsPeers.h"

#include <QByteArray>
#include <QString>

// The DoH server every DNS proxy test talks to: dnsdist with one rule set.
namespace proxytest {

using quelmo::testing::Dnsdist;
using quelmo::testing::TestCertificates;

// Client "client1" gets 0.0.0.0 for blocked.test and below; the client id "broken" (and any
// path ending in /broken) answers HTTP 500; the paths "public" and "publicip" answer A
// queries with their own addresses, so a test sees who answered; everyone else gets
// 192.0.2.10 (TTL 3600) for A queries.
inline QString dohConfig(quint16 port, const TestCertificates& certs)
{
    return Dnsdist::dohLocal(port, certs) + QStringLiteral(
        "local blocked = newSuffixMatchNode()\n"
        "blocked:add(\"blocked.test\")\n"
        "addAction(HTTPPathRule(\"/dns-query/broken\"), HTTPStatusAction(500, \"broken\", \"text/plain\"))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), SuffixMatchNodeRule(blocked)}), SpoofAction({\"0.0.0.0\"}, {ttl=10}))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/public\"), QTypeRule(DNSQType.A)}), SpoofAction({\"198.51.100.1\"}, {ttl=100}))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/publicip\"), QTypeRule(DNSQType.A)}), SpoofAction({\"198.51.100.2\"}, {ttl=100}))\n"
        "addAction(QNameRule(\"gone.test\"), RCodeAction(DNSRCode.NXDOMAIN))\n"
        "addAction(QNameRule(\"refused.test\"), RCodeAction(DNSRCode.REFUSED))\n"
        "addAction(QTypeRule(DNSQType.A), SpoofAction({\"192.0.2.10\"}, {ttl=3600}))\n");
}

// The address of the first answer of a reply to one A question whose answer owner is a
// pointer to the question.
inline QByteArray firstAddress(const QByteArray& reply)
{
    const auto key = quelmo::dns::cacheKey(reply);
    const qsizetype rdata = 12 + (key ? key->size() : 0) + 12;
    return reply.size() >= rdata + 4 ? reply.mid(rdata, 4) : QByteArray();
}

} // namespace proxytest
