#pragma once

#include "DNSMessage.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "ReceivedRequest.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QString>

#include <memory>
#include <utility>

// The DoH server every DNS proxy test talks to: dnsdist with one rule set.
namespace proxytest {

using quelmo::testing::Dnsdist;
using quelmo::testing::TestCertificates;

// Client "client1" gets 0.0.0.0 for blocked.test and below; the client id "broken" (and any
// path ending in /broken) answers HTTP 500; the paths "public" and "publicip" answer A
// queries with their own addresses, so a test sees who answered; the client id "picky" refuses
// queries without RD or with CD, as a recursive resolver may; big.test has 60 addresses
// (192.0.2.1 to .60, a reply of about 1 kB); everyone else gets 192.0.2.10 (TTL 3600) for A
// queries.
inline QString dohConfig(quint16 port, const TestCertificates& certs)
{
    return Dnsdist::dohLocal(port, certs) + QStringLiteral(
        "local blocked = newSuffixMatchNode()\n"
        "blocked:add(\"blocked.test\")\n"
        "local many = {}\n"
        "for i = 1, 60 do many[i] = \"192.0.2.\" .. i end\n"
        "addAction(HTTPPathRule(\"/dns-query/broken\"), HTTPStatusAction(500, \"broken\", \"text/plain\"))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), SuffixMatchNodeRule(blocked)}), SpoofAction({\"0.0.0.0\"}, {ttl=10}))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/picky\"), OrRule({NotRule(RDRule()), LuaRule(function(dq) return dq.dh:getCD() end)})}),"
        " RCodeAction(DNSRCode.REFUSED))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/public\"), QTypeRule(DNSQType.A)}), SpoofAction({\"198.51.100.1\"}, {ttl=100}))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/publicip\"), QTypeRule(DNSQType.A)}), SpoofAction({\"198.51.100.2\"}, {ttl=100}))\n"
        "addAction(QNameRule(\"gone.test\"), RCodeAction(DNSRCode.NXDOMAIN))\n"
        "addAction(QNameRule(\"refused.test\"), RCodeAction(DNSRCode.REFUSED))\n"
        "addAction(AndRule({QNameRule(\"big.test\"), QTypeRule(DNSQType.A)}), SpoofAction(many, {ttl=300}))\n"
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

// A DoH server with the faults a healthy one never shows, chosen by the last path segment:
//   ok     answers every question with 192.0.2.20 (TTL 300)
//   cut    sends the head and half of that answer, then closes
//   other  answers a question for another name
//   hang   never answers
//   held   answers as ok once the test calls release()
// It keeps the body of every query, so a test sees what was asked.
class ScriptedDoH {
public:
    explicit ScriptedDoH(const TestCertificates& certs)
    {
        m_server.setSslConfiguration(certs.serverConfiguration());
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection()))
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(m_server.serverPort()); }

    QList<QByteArray> bodies;

    void release()
    {
        for (const auto& [socket, body] : std::exchange(m_held, {})) {
            if (socket)
                send(socket, "ok", body);
        }
    }

    static QByteArray answer(const QByteArray& query, const QByteArray& otherName = {})
    {
        const auto key = quelmo::dns::cacheKey(query);
        if (!key)
            return {};
        QByteArray question = *key;
        if (!otherName.isEmpty())
            question = dnstest::name(otherName) + key->right(4);
        return query.left(2) + dnstest::bytes({0x81, 0x80}) + dnstest::u16(1) + dnstest::u16(1) + dnstest::u16(0)
            + dnstest::u16(0) + question + dnstest::bytes({0xC0, 0x0C}) + key->right(4) + dnstest::u32(300)
            + dnstest::u16(4) + dnstest::bytes({192, 0, 2, 20});
    }

private:
    void serve(QSslSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            while (const auto request = quelmo::testing::ReceivedRequest::take(*buffer))
                respond(socket, request->path.mid(request->path.lastIndexOf('/') + 1), request->body);
        });
    }

    void respond(QSslSocket* socket, const QByteArray& mode, const QByteArray& body)
    {
        if (!body.isEmpty()) // not the warm-up's HEAD
            bodies << body;
        if (mode == "hang")
            return;
        if (mode == "held" && !body.isEmpty()) {
            m_held.append({socket, body});
            return;
        }
        send(socket, mode, body);
    }

    void send(QSslSocket* socket, const QByteArray& mode, const QByteArray& body)
    {
        const QByteArray reply = answer(body, mode == "other" ? QByteArray("other.test") : QByteArray());
        const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: "
            + QByteArray::number(reply.size()) + "\r\n\r\n";
        if (mode == "cut") {
            socket->write(head + reply.left(reply.size() / 2));
            socket->disconnectFromHost();
            return;
        }
        socket->write(head + reply);
    }

    QSslServer m_server;
    QList<std::pair<QPointer<QSslSocket>, QByteArray>> m_held;
};

} // namespace proxytest
