// The proxy's own look-up of its upstream host names: plain DNS to its bootstrap servers (dnsdist
// playing them), and the resolver reaching an upstream by the address found while the
// certificate is checked against the host name and the Host header keeps it.
#include "BootstrapResolver.h"
#include "DNSResolver.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "HttpSession.h"
#include "Logger.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QNetworkDatagram>
#include <QSslKey>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;
using Server = BootstrapResolver::Server;

namespace {

QList<QHostAddress> addresses(std::initializer_list<const char*> texts)
{
    QList<QHostAddress> out;
    for (const char* text : texts)
        out << QHostAddress(QString::fromLatin1(text));
    return out;
}

BootstrapResolver::Result lookup(BootstrapResolver& bootstrap, const QString& host)
{
    return QCoro::waitFor(bootstrap.lookup(host));
}

// Whether a look-up gave `expected`: its first address, or an error that starts with it.
bool gave(const BootstrapResolver::Result& result, const QString& expected)
{
    if (QHostAddress(expected).isNull())
        return !result.ok() && result.error.startsWith(expected);
    return result.ok() && result.addresses.first() == QHostAddress(expected);
}
QString said(const BootstrapResolver::Result& result)
{
    return result.ok() ? result.addresses.first().toString() : result.error;
}

// A bootstrap server that answers each query `delay` after it came, as over a link of that round
// trip: 192.0.2.77 for A, no record for AAAA. A forging one answers with another id or another
// question, as a sender that only saw the query go could.
class LateServer : public QObject {
public:
    enum class Forge { None, OtherId, OtherQuestion };

    explicit LateServer(std::chrono::milliseconds delay, Forge forge = Forge::None)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this, delay, forge] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram query = m_socket.receiveDatagram();
                ++queries;
                QTimer::singleShot(delay, this, [this, query, forge] { m_socket.writeDatagram(query.makeReply(answer(query.data(), forge))); });
            }
        });
    }
    Server server() const { return {QHostAddress::LocalHost, m_socket.localPort()}; }
    int queries = 0;

private:
    static QByteArray answer(const QByteArray& query, Forge forge)
    {
        using namespace dnstest;
        int id = (quint8(query[0]) << 8) | quint8(query[1]);
        QByteArray question = query.mid(12);
        const bool a = question.endsWith(u16(1) + u16(1));
        if (forge == Forge::OtherId)
            id ^= 0x5555;
        if (forge == Forge::OtherQuestion)
            question = name("other.quelmo.test") + question.right(4);
        QByteArray reply = header(id, 0x81, 0x80, 1, a ? 1 : 0) + question;
        if (a)
            reply += bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(300) + u16(4) + bytes({192, 0, 2, 77});
        return reply;
    }
    QUdpSocket m_socket;
};

// A bootstrap server whose refusal comes after the queries went, as from any server that is not
// this machine: it takes each query and answers with the ICMP "port unreachable" a closed port
// would send. Needs CAP_NET_RAW (`ok()` false without it).
class LateRefusingServer : public QObject {
public:
    LateRefusingServer()
        : m_raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP))
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams())
                refuse(m_socket.receiveDatagram());
        });
    }
    ~LateRefusingServer() override
    {
        if (m_raw >= 0)
            ::close(m_raw);
    }
    bool ok() const { return m_raw >= 0; }
    Server server() const { return {QHostAddress::LocalHost, m_socket.localPort()}; }
    int refused = 0;

private:
    static quint16 checksum(const QByteArray& bytes)
    {
        quint32 sum = 0;
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            sum += (quint8(bytes[i]) << 8) | quint8(bytes[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return quint16(~sum);
    }

    // Type 3 code 3, quoting the query's IPv4 and UDP headers: the kernel hands the asker's
    // connected socket ECONNREFUSED.
    void refuse(const QNetworkDatagram& query)
    {
        using namespace dnstest;
        const QByteArray loopback = bytes({127, 0, 0, 1});
        const QByteArray udp = u16(query.senderPort()) + u16(m_socket.localPort()) + u16(8 + int(query.data().size())) + u16(0);
        const QByteArray ip = bytes({0x45, 0}) + u16(20 + 8 + int(query.data().size())) + u32(0) + bytes({64, 17}) + u16(0) + loopback + loopback;
        QByteArray icmp = bytes({3, 3}) + u16(0) + u32(0) + ip + udp;
        const quint16 sum = checksum(icmp);
        icmp[2] = char(sum >> 8);
        icmp[3] = char(sum & 0xFF);
        const sockaddr_in to{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
        if (::sendto(m_raw, icmp.constData(), size_t(icmp.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == icmp.size())
            ++refused;
    }

    int m_raw;
    QUdpSocket m_socket;
};

} // namespace

class BootstrapTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    Dnsdist m_dns;
    Server m_server;
    // A bootstrap server that hears and never answers.
    QUdpSocket m_silent;
    Server m_silentServer;

    QHttpServer m_https;
    quint16 m_httpsPort = 0;
    QList<QByteArray> m_hostHeaders;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const quint16 port = freeTcpPort();
        m_server = {QHostAddress::LocalHost, port};
        QCOMPARE(m_dns.start(QStringLiteral("setLocal(\"127.0.0.1:%1\")\n"
                                            "addAction(QNameRule(\"filter.quelmo.test\"), SpoofAction({\"127.0.0.1\", \"::1\"}, {ttl=300}))\n"
                                            "addAction(QNameRule(\"wrong.quelmo.test\"), SpoofAction({\"127.0.0.1\"}, {ttl=300}))\n"
                                            "addAction(QNameRule(\"short.quelmo.test\"), SpoofAction({\"127.0.0.2\"}, {ttl=5}))\n"
                                            "addAction(QNameRule(\"gone.quelmo.test\"), RCodeAction(DNSRCode.NXDOMAIN))\n"
                                            "addAction(AllRule(), RCodeAction(DNSRCode.SERVFAIL))\n")
                                 .arg(port),
                             port),
                 QString());
        QVERIFY(m_silent.bind(QHostAddress::LocalHost, 0));
        m_silentServer = {QHostAddress::LocalHost, m_silent.localPort()};

        // A DoH upstream whose certificate names filter.quelmo.test (and 127.0.0.1 for the
        // last-resort URL), echoing each query back as its answer.
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs, QStringLiteral("DNS:filter.quelmo.test,IP:127.0.0.1")), QString());
        QVERIFY(HttpSession::addTrustedCaFile(m_certs.caFile));
        QFile cert(m_certs.certFile), key(m_certs.keyFile);
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        m_https.sslSetup(QSslCertificate(&cert, QSsl::Pem), QSslKey(&key, QSsl::Ec, QSsl::Pem));
        m_https.route(QStringLiteral("/dns-query/<arg>"), QHttpServerRequest::Method::Post,
                      [this](const QString&, const QHttpServerRequest& request) {
                          m_hostHeaders << request.value("Host");
                          QByteArray reply = request.body();
                          if (reply.size() > 2)
                              reply[2] = char(quint8(reply[2]) | 0x80);
                          return QHttpServerResponse(QByteArrayLiteral("application/dns-message"), reply);
                      });
        m_httpsPort = m_https.listen(QHostAddress::LocalHost, 0);
        QVERIFY(m_httpsPort != 0);
    }

    void findsBothFamiliesAndKeepsThemForTheirTimeToLive()
    {
        BootstrapResolver bootstrap({m_server});
        auto now = std::chrono::steady_clock::now();
        bootstrap.setClock([&] { return now; });

        auto found = lookup(bootstrap, QStringLiteral("Filter.Quelmo.Test."));
        QCOMPARE(found.error, QString());
        QCOMPARE(found.addresses, addresses({"127.0.0.1", "::1"}));
        QCOMPARE(lookup(bootstrap, QStringLiteral("filter.quelmo.test")).addresses, found.addresses);
        QCOMPARE(bootstrap.lookupsSent(), 1);
        now += 301s;
        QCOMPARE(lookup(bootstrap, QStringLiteral("filter.quelmo.test")).addresses, found.addresses);
        QCOMPARE(bootstrap.lookupsSent(), 2);

        // A short time to live is kept for a minute all the same.
        QCOMPARE(lookup(bootstrap, QStringLiteral("short.quelmo.test")).addresses, addresses({"127.0.0.2"}));
        now += 59s;
        lookup(bootstrap, QStringLiteral("short.quelmo.test"));
        QCOMPARE(bootstrap.lookupsSent(), 3);
        now += 2s;
        lookup(bootstrap, QStringLiteral("short.quelmo.test"));
        QCOMPARE(bootstrap.lookupsSent(), 4);

        // An address that failed to connect is looked up again at once; a failure of an address
        // no longer kept changes nothing.
        bootstrap.forget(QStringLiteral("filter.quelmo.test"), QHostAddress(QStringLiteral("192.0.2.99")));
        lookup(bootstrap, QStringLiteral("filter.quelmo.test"));
        QCOMPARE(bootstrap.lookupsSent(), 4);
        bootstrap.forget(QStringLiteral("filter.quelmo.test"), QHostAddress(QStringLiteral("::1")));
        lookup(bootstrap, QStringLiteral("filter.quelmo.test"));
        QCOMPARE(bootstrap.lookupsSent(), 5);
    }

    void literalsAndLoopbackNamesNeedNoServer_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QList<QHostAddress>>("expected");
        QTest::addColumn<QString>("error");
        QTest::newRow("IPv4") << "192.0.2.1" << addresses({"192.0.2.1"}) << QString();
        QTest::newRow("IPv6 in brackets") << "[2001:db8::1]" << addresses({"2001:db8::1"}) << QString();
        QTest::newRow("localhost") << "LocalHost." << addresses({"127.0.0.1", "::1"}) << QString();
        QTest::newRow("below localhost") << "api.localhost" << addresses({"127.0.0.1", "::1"}) << QString();
        QTest::newRow("empty label") << "a..test" << QList<QHostAddress>() << "Not a host name: a..test";
    }
    void literalsAndLoopbackNamesNeedNoServer()
    {
        QFETCH(QString, host);
        QFETCH(QList<QHostAddress>, expected);
        QFETCH(QString, error);
        BootstrapResolver bootstrap({m_silentServer});
        const auto found = lookup(bootstrap, host);
        QCOMPARE(found.addresses, expected);
        QCOMPARE(found.error, error);
        QCOMPARE(bootstrap.lookupsSent(), 0);
        QVERIFY(!m_silent.hasPendingDatagrams());
    }

    // A server that is silent is passed over after its turn, one that refuses or fails at once;
    // a definite "no such host" ends the look-up. Turns are long where the look-up must not wait
    // for its server: the look-up's limit is never what ends these.
    void serversAreAskedInOrder_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected"); // the address, or the start of the error
        QTest::addColumn<int>("turn");
        QTest::newRow("silent first") << "silent" << "dnsdist" << "filter.quelmo.test" << "127.0.0.1" << 300;
        QTest::newRow("refusing first") << "refusing" << "dnsdist" << "filter.quelmo.test" << "127.0.0.1" << 30000;
        QTest::newRow("refusing later") << "refusing later" << "dnsdist" << "filter.quelmo.test" << "127.0.0.1" << 30000;
        QTest::newRow("no such host") << "dnsdist" << "silent" << "gone.quelmo.test" << "No address for gone.quelmo.test" << 30000;
        QTest::newRow("server failure") << "dnsdist" << "answering" << "other.quelmo.test" << "192.0.2.77" << 30000;
    }
    void serversAreAskedInOrder()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QFETCH(int, turn);
        LateServer answering(0ms);
        LateRefusingServer refusingLater;
        if (first == "refusing later" && !refusingLater.ok())
            QSKIP("needs CAP_NET_RAW to send the refusal");
        const auto server = [&](const QString& which) -> Server {
            if (which == "silent")
                return m_silentServer;
            if (which == "refusing")
                return {QHostAddress::LocalHost, freeUdpPort()};
            if (which == "refusing later")
                return refusingLater.server();
            if (which == "answering")
                return answering.server();
            return m_server;
        };
        while (m_silent.hasPendingDatagrams())
            m_silent.receiveDatagram();

        BootstrapResolver bootstrap({server(first), server(second)}, std::chrono::milliseconds(turn), 120s);
        QElapsedTimer took;
        took.start();
        const auto result = lookup(bootstrap, host);
        if (first != "silent")
            QVERIFY2(took.elapsed() < turn, qPrintable(QString::number(took.elapsed())));
        QVERIFY2(gave(result, expected), qPrintable(said(result)));
        if (first == "refusing later")
            QVERIFY(refusingLater.refused > 0);
        // The silent server was asked when its turn came, and never after a definite answer.
        QTest::qWait(20);
        QCOMPARE(m_silent.hasPendingDatagrams(), first == "silent");
    }

    // A flood of look-ups of one name while its server takes its time: one ask, one answer for all.
    void lookupsOfOneNameAtATimeShareOneAsk()
    {
        LateServer late(300ms);
        BootstrapResolver bootstrap({late.server()});
        std::vector<QCoro::Task<BootstrapResolver::Result>> tasks;
        for (int i = 0; i < 1000; ++i)
            tasks.push_back(bootstrap.lookup(QStringLiteral("filter.quelmo.test")));
        for (auto& task : tasks)
            QCOMPARE(QCoro::waitFor(std::move(task)).addresses, addresses({"192.0.2.77"}));
        QCOMPARE(bootstrap.lookupsSent(), 1);
        QCOMPARE(late.queries, 2);
    }

    // An answer that comes after its server's turn still counts until the look-up's limit, while
    // the next server is asked at the end of the turn; the first good answer is taken. A late
    // datagram that is not a reply to the query (another id, another question) is none.
    void aLateAnswerCountsUntilTheLimit_data()
    {
        QTest::addColumn<int>("delay");
        QTest::addColumn<LateServer::Forge>("forge");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("expected"); // the address, or the start of the error
        QTest::newRow("after its turn, next silent") << 500 << LateServer::Forge::None << "silent" << "192.0.2.77";
        QTest::newRow("after the limit") << 5000 << LateServer::Forge::None << "silent" << "Bootstrap server";
        QTest::newRow("next answers first") << 500 << LateServer::Forge::None << "dnsdist" << "127.0.0.1";
        QTest::newRow("late, another id") << 500 << LateServer::Forge::OtherId << "silent" << "Bootstrap server";
        QTest::newRow("late, another question") << 500 << LateServer::Forge::OtherQuestion << "silent" << "Bootstrap server";
    }
    void aLateAnswerCountsUntilTheLimit()
    {
        QFETCH(int, delay);
        QFETCH(LateServer::Forge, forge);
        QFETCH(QString, second);
        QFETCH(QString, expected);
        while (m_silent.hasPendingDatagrams())
            m_silent.receiveDatagram();
        LateServer late{std::chrono::milliseconds(delay), forge};
        BootstrapResolver bootstrap({late.server(), second == "silent" ? m_silentServer : m_server}, 200ms, 2000ms);
        const auto result = lookup(bootstrap, QStringLiteral("filter.quelmo.test"));
        QVERIFY2(gave(result, expected), qPrintable(said(result)));
        if (!result.ok())
            QVERIFY2(result.error.contains(QStringLiteral("no answer within")), qPrintable(result.error));
        // The next server was asked once the first one's turn was over, whatever came later.
        QCOMPARE(late.queries, 2);
        if (second == "silent")
            QVERIFY(m_silent.hasPendingDatagrams());
    }

    // Replies built by hand: only records of the question's name, or of the names its aliases
    // lead to, count; anything that is not a reply to the question is not one.
    void readsOnlyWhatAnswersTheQuestion_data()
    {
        using namespace dnstest;
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("rcode");
        QTest::addColumn<QList<QHostAddress>>("expected");
        QTest::addColumn<int>("ttl");

        const QByteArray question = name("up.test") + u16(1) + u16(1);
        const auto a = [](const QByteArray& owner, std::initializer_list<int> address, quint32 ttl) {
            return owner + u16(1) + u16(1) + u32(ttl) + u16(4) + bytes(address);
        };
        const QByteArray alias = name("cdn.test");
        const QByteArray cname = bytes({0xC0, 0x0C}) + u16(5) + u16(1) + u32(30) + u16(int(alias.size())) + alias;
        QTest::newRow("alias then address") << header(7, 0x81, 0x80, 1, 3) + question + cname
                + a(name("cdn.test"), {192, 0, 2, 7}, 200) + a(name("other.test"), {192, 0, 2, 66}, 200)
                                            << 0 << addresses({"192.0.2.7"}) << 30;
        QTest::newRow("address before its alias") << header(7, 0x81, 0x80, 1, 2) + question
                + a(name("cdn.test"), {192, 0, 2, 8}, 100) + cname
                                                  << 0 << addresses({"192.0.2.8"}) << 30;
        QTest::newRow("another id") << header(8, 0x81, 0x80, 1, 1) + question + a(bytes({0xC0, 0x0C}), {192, 0, 2, 1}, 60)
                                    << -1 << QList<QHostAddress>() << 0;
        QTest::newRow("another question") << header(7, 0x81, 0x80, 1, 1) + name("down.test") + u16(1) + u16(1)
                + a(bytes({0xC0, 0x0C}), {192, 0, 2, 1}, 60) << -1 << QList<QHostAddress>() << 0;
        QTest::newRow("a query, not a reply") << header(7, 0x01, 0x00, 1, 0) + question << -1 << QList<QHostAddress>() << 0;
        QTest::newRow("pointer loop") << header(7, 0x81, 0x80, 1, 1) + question + bytes({0xC0, 0x19, 0xC0, 0x17})
                                      << 0 << QList<QHostAddress>() << 0;
        QTest::newRow("record cut short") << header(7, 0x81, 0x80, 1, 1) + question + bytes({0xC0, 0x0C}) + u16(1) + u16(1)
                                          << 0 << QList<QHostAddress>() << 0;
        QTest::newRow("no such host") << header(7, 0x81, 0x83, 1, 0) + question << 3 << QList<QHostAddress>() << 0;
    }
    void readsOnlyWhatAnswersTheQuestion()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, rcode);
        QFETCH(QList<QHostAddress>, expected);
        QFETCH(int, ttl);
        const auto answer = BootstrapResolver::parseAnswer(reply, 7, "up.test", 1);
        QCOMPARE(answer.rcode, rcode);
        QCOMPARE(answer.addresses, expected);
        QCOMPARE(int(answer.ttl), ttl);
    }

    // The resolver's requests go to the address the bootstrap found; TLS is checked against the
    // host name (the certificate names no other), which the Host header keeps too.
    void resolverReachesItsUpstreamByTheAddressFound()
    {
        Settings settings = Settings::defaults();
        settings.bootstrapServers = {QStringLiteral("127.0.0.1:%1").arg(m_server.port)};
        settings.filteringResolverBaseURL = QStringLiteral("https://filter.quelmo.test:%1/dns-query/").arg(m_httpsPort);
        settings.publicResolverURL = QStringLiteral("https://gone.quelmo.test:%1/dns-query/public").arg(m_httpsPort);
        settings.publicResolverIPURL = QStringLiteral("https://127.0.0.1:%1/dns-query/publicip").arg(m_httpsPort);
        QString error;
        auto resolver = DNSResolver::create(settings, QStringLiteral("client1"), &error);
        QVERIFY2(resolver, qPrintable(error));

        m_hostHeaders.clear();
        const QByteArray query = dnstest::query(0x1234, "www.quelmo.test");
        const DnsOutcome outcome = QCoro::waitFor(DNSResolver::resolve(resolver, query));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error));
        QCOMPARE(outcome.reply->mid(4), query.mid(4));
        QCOMPARE(m_hostHeaders, QList<QByteArray>{"filter.quelmo.test:" + QByteArray::number(m_httpsPort)});

        // A host whose certificate does not match fails like any other upstream, and so does one
        // without an address: the query goes down the usual chain to the address literal.
        settings.filteringResolverBaseURL = QStringLiteral("https://wrong.quelmo.test:%1/dns-query/").arg(m_httpsPort);
        resolver = DNSResolver::create(settings, QStringLiteral("client1"), &error);
        LogCapture logs;
        m_hostHeaders.clear();
        const DnsOutcome fallback = QCoro::waitFor(DNSResolver::resolve(resolver, dnstest::query(0x4321, "www2.quelmo.test")));
        QVERIFY2(fallback.ok(), qPrintable(fallback.error));
        QCOMPARE(m_hostHeaders, QList<QByteArray>{"127.0.0.1:" + QByteArray::number(m_httpsPort)});
        const QStringList lines = logs.messages();
        QVERIFY2(lines.filter(QStringLiteral("AGH failed for www2.quelmo.test, falling back to Cloudflare: ")).size() == 1,
                 qPrintable(lines.join(u'\n')));
        QVERIFY2(lines.contains(QStringLiteral("Cloudflare also failed for www2.quelmo.test, using IP fallback")), qPrintable(lines.join(u'\n')));
    }

    // A request that timed out on a connection still opening (the server's TLS never comes, as
    // over a long round trip) keeps the host's address; a connection the server refused has it
    // looked up again.
    void anAddressIsForgottenOnlyWhenItCouldNotConnect_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<int>("lookups");
        QTest::newRow("timed out while opening") << false << 1;
        QTest::newRow("refused") << true << 2;
    }
    void anAddressIsForgottenOnlyWhenItCouldNotConnect()
    {
        QFETCH(bool, refused);
        QFETCH(int, lookups);
        QTcpServer silent; // takes connections and never says a word
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const quint16 port = refused ? freeTcpPort() : silent.serverPort();
        Settings settings = Settings::defaults();
        settings.bootstrapServers = {QStringLiteral("127.0.0.1:%1").arg(m_server.port)};
        settings.filteringResolverBaseURL = QStringLiteral("https://filter.quelmo.test:%1/dns-query/").arg(port);
        QString error;
        auto resolver = DNSResolver::create(settings, QStringLiteral("client1"), &error);
        QVERIFY2(resolver, qPrintable(error));

        const DnsOutcome outcome = QCoro::waitFor(resolver->queryFilteringResolver(dnstest::query(0x2222, "www.quelmo.test")));
        QVERIFY(!outcome.ok());
        QVERIFY2(outcome.error.contains(refused ? QStringLiteral("refused") : QStringLiteral("timed out")), qPrintable(outcome.error));
        QCOMPARE(resolver->bootstrap().lookupsSent(), 1);
        QCOMPARE(lookup(resolver->bootstrap(), QStringLiteral("filter.quelmo.test")).addresses.first(), QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(resolver->bootstrap().lookupsSent(), lookups);
    }
};

QTEST_GUILESS_MAIN(BootstrapTest)
#include "tst_bootstrap.moc"
