#pragma once

#include "DNSMessage.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "FilteringHealth.h"
#include "ReceivedRequest.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <memory>
#include <utility>

// The DoH server every DNS proxy test talks to: dnsdist with one rule set.
namespace proxytest {

using quelmo::testing::Dnsdist;
using quelmo::testing::TestCertificates;

// An authoritative server (knotd) for the zone w.test, which knot signs itself as it loads it:
// RRSIG and NSEC records go exactly to queries with DO set. In it: a7 (192.0.2.7), the zone's
// two name servers ns1 and ns2 with ten IPv4 and ten IPv6 addresses each (a plain NS answer
// of about 1 kB, almost all of it additional records), and no other name.
class SignedZone {
public:
    SignedZone() = default;
    SignedZone(const SignedZone&) = delete;
    SignedZone& operator=(const SignedZone&) = delete;
    ~SignedZone()
    {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000))
                m_process->kill();
            m_process->waitForFinished(5000);
        }
    }

    quint16 port() const { return m_port; }

    // Empty once the zone is signed and served, else what went wrong.
    QString start()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        m_port = quelmo::testing::freeUdpPort();
        QByteArray zone = "$ORIGIN w.test.\n$TTL 60\n@ SOA ns1 hostmaster 1 3600 600 86400 60\n@ NS ns1\n@ NS ns2\n"
                          "a7 A 192.0.2.7\n";
        for (int ns = 1; ns <= 2; ++ns) {
            for (int i = 1; i <= 10; ++i) {
                zone += "ns" + QByteArray::number(ns) + " A 198.51.100." + QByteArray::number(ns * 16 + i) + "\n";
                zone += "ns" + QByteArray::number(ns) + " AAAA 2001:db8::" + QByteArray::number(ns * 16 + i) + "\n";
            }
        }
        const QByteArray dir = m_dir.path().toUtf8();
        const QByteArray config = "server:\n  rundir: \"" + dir + "\"\n  listen: 127.0.0.1@" + QByteArray::number(m_port)
            + "\nlog:\n  - target: stderr\n    any: warning\ndatabase:\n  storage: \"" + dir
            + "\"\npolicy:\n  - id: test\n    algorithm: ecdsap256sha256\n    single-type-signing: on\n"
              "zone:\n  - domain: w.test\n    storage: \"" + dir + "\"\n    file: w.test.zone\n"
              "    dnssec-signing: on\n    dnssec-policy: test\n    zonefile-sync: -1\n    journal-content: none\n";
        for (const auto& [name, text] : {std::pair{"w.test.zone", zone}, std::pair{"knot.conf", config}}) {
            QFile file(m_dir.filePath(QString::fromLatin1(name)));
            if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
                return file.errorString();
        }
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("knotd"), {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("knot.conf"))});
        if (!m_process->waitForStarted(10000))
            return QStringLiteral("knotd did not start: ") + m_process->errorString();
        // Served once the apex answers a DO query with its signature.
        const QByteArray probe = dnstest::header(1, 0, 0, 1, 0, 0, 1) + dnstest::name("w.test") + dnstest::u16(6) + dnstest::u16(1)
            + dnstest::bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
        // Signing waits for its keys: on a machine busy with the whole suite that took over 20 s once.
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            if (m_process->state() != QProcess::Running)
                return QStringLiteral("knotd exited: ") + QString::fromLocal8Bit(m_process->readAll());
            QUdpSocket socket;
            socket.writeDatagram(probe, QHostAddress::LocalHost, m_port);
            if (socket.waitForReadyRead(200)) {
                const QByteArray reply = socket.receiveDatagram().data();
                if (quelmo::dns::rcode(reply) == 0 && reply.contains(dnstest::u16(46) + dnstest::u16(1)))
                    return {};
            }
            QThread::msleep(50);
        }
        return QStringLiteral("knotd did not serve the signed zone in time: ") + QString::fromLocal8Bit(m_process->readAll());
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// Client "client1" gets 0.0.0.0 for blocked.test and below; the client id "broken" (and any
// path ending in /broken) answers HTTP 500; the paths "public" and "publicip" answer A
// queries with their own addresses, so a test sees who answered; the client id "picky" refuses
// queries without RD, as a recursive resolver may; big.test has 60 addresses (192.0.2.1 to
// .60, a reply of about 1 kB); everyone else gets 192.0.2.10 (TTL 3600) for A queries. With
// a signed zone's port, names in w.test are asked of it, for every client. With a port where
// nothing answers (a socket that never reads), client1's names in never.test go there, and
// dnsdist waits 30 s for it: never answered, as a name whose own servers are dead; the client
// id "mute" has every name asked there (a resolver that answers HTTP/2 but no DNS). With a late
// server's port, every name of the client id "late" is asked of it.
inline QString dohConfig(quint16 port, const TestCertificates& certs, quint16 signedZonePort = 0, quint16 neverPort = 0,
                         quint16 latePort = 0)
{
    QString never;
    if (neverPort != 0 || latePort != 0)
        never = QStringLiteral("setUDPTimeout(30)\n");
    if (neverPort != 0)
        never += QStringLiteral(
            "newServer({address=\"127.0.0.1:%1\", pool=\"never\"}):setUp()\n"
            "local never = newSuffixMatchNode()\n"
            "never:add(\"never.test\")\n"
            "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), SuffixMatchNodeRule(never)}), PoolAction(\"never\"))\n"
            "addAction(HTTPPathRule(\"/dns-query/mute\"), PoolAction(\"never\"))\n")
                    .arg(neverPort);
    if (latePort != 0)
        never += QStringLiteral(
            "newServer({address=\"127.0.0.1:%1\", pool=\"late\"}):setUp()\n"
            "addAction(HTTPPathRule(\"/dns-query/late\"), PoolAction(\"late\"))\n")
                     .arg(latePort);
    QString signedZone;
    if (signedZonePort != 0)
        signedZone = QStringLiteral(
            "newServer({address=\"127.0.0.1:%1\", pool=\"signed\", checkName=\"w.test.\", checkType=\"SOA\"})\n"
            "local signed = newSuffixMatchNode()\n"
            "signed:add(\"w.test\")\n"
            "addAction(SuffixMatchNodeRule(signed), PoolAction(\"signed\"))\n")
                         .arg(signedZonePort);
    return Dnsdist::dohLocal(port, certs) + QStringLiteral(
        "addAction(HTTPPathRule(\"/dns-query/broken\"), HTTPStatusAction(500, \"broken\", \"text/plain\"))\n") + never + signedZone + QStringLiteral(
        "local blocked = newSuffixMatchNode()\n"
        "blocked:add(\"blocked.test\")\n"
        "local many = {}\n"
        "for i = 1, 60 do many[i] = \"192.0.2.\" .. i end\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), SuffixMatchNodeRule(blocked)}), SpoofAction({\"0.0.0.0\"}, {ttl=10}))\n"
        "addAction(AndRule({HTTPPathRule(\"/dns-query/picky\"), NotRule(RDRule())}), RCodeAction(DNSRCode.REFUSED))\n"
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
    const qsizetype rdata = 12 + quelmo::dns::questionSize(reply) + 12;
    return reply.size() >= rdata + 4 ? reply.mid(rdata, 4) : QByteArray();
}

// A DoH server with the faults a healthy one never shows, chosen by the last path segment:
//   ok     answers every question with 192.0.2.20 (TTL 300)
//   cut    sends the head and half of that answer, then closes
//   other  answers a question for another name
//   hang   never answers
//   held   answers as ok once the test calls release()
//   fail   answers HTTP 500
// switchTo() makes every later request meet one mode, whatever its path. It keeps the body of
// every query, so a test sees what was asked, the proxy's health questions apart.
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
    QList<QByteArray> healthQuestions;

    void switchTo(const QByteArray& mode) { m_mode = mode; }

    void release()
    {
        for (const auto& [socket, body] : std::exchange(m_held, {})) {
            if (socket)
                send(socket, "ok", body);
        }
    }

    static QByteArray answer(const QByteArray& query, const QByteArray& otherName = {})
    {
        const qsizetype size = quelmo::dns::questionSize(query);
        if (size == 0)
            return {};
        QByteArray question = query.mid(12, size);
        if (!otherName.isEmpty())
            question = dnstest::name(otherName) + question.right(4);
        return query.left(2) + dnstest::bytes({0x81, 0x80}) + dnstest::u16(1) + dnstest::u16(1) + dnstest::u16(0)
            + dnstest::u16(0) + question + dnstest::bytes({0xC0, 0x0C}) + question.right(4) + dnstest::u32(300)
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
                respond(socket, m_mode.isEmpty() ? request->path.mid(request->path.lastIndexOf('/') + 1) : m_mode, request->body);
        });
    }

    void respond(QSslSocket* socket, const QByteArray& mode, const QByteArray& body)
    {
        if (quelmo::dns::parseQueryName(body) == QLatin1String(quelmo::FilteringHealth::questionName))
            healthQuestions << body;
        else if (!body.isEmpty()) // not the warm-up's HEAD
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
        if (mode == "fail") {
            socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
            return;
        }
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
    QByteArray m_mode;
};

// A plain DNS server (UDP, loopback) that answers every query as ScriptedDoH's "ok" does, but
// only after `delay`: a resolver behind a front that answers everything slowly.
class LateServer {
public:
    explicit LateServer(std::chrono::milliseconds delay)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this, delay] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_socket.receiveDatagram();
                QTimer::singleShot(delay, &m_socket, [this, datagram] {
                    m_socket.writeDatagram(datagram.makeReply(ScriptedDoH::answer(datagram.data())));
                });
            }
        });
    }
    quint16 port() const { return m_socket.localPort(); }

private:
    QUdpSocket m_socket;
};

} // namespace proxytest
