// The proxy over a slow link (a geostationary satellite, a congested mobile link): the daemon in
// a network namespace of its own, dnsdist in another (the filtering resolver on 10.97.0.2, the
// public one on 10.97.0.3, and the bootstrap server that names them on 10.97.0.2 port 53), and
// between them a link that holds every packet half the round trip each way
// (tests/support/delaylink: these kernels have no netem). The resolvers are given by address, or
// by host name as real installs give them. Each fresh name must be answered by the filtering
// resolver within the session's own limits (3 s without data), asked of it once, on the
// connection already open, and each host name looked up once. Skips without root or /dev/net/tun.
#include "DnsPeers.h"
#include "NetworkNamespace.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString filteringAddress = QStringLiteral("10.97.0.2");
const QString filteringAnswer = QStringLiteral("192.0.2.10");
// The resolvers' host names, which the bootstrap server (dnsdist too) answers.
const QString filteringHost = QStringLiteral("filter.slow.test");
const QString publicHost = QStringLiteral("public.slow.test");
const QByteArray apiKey = "slow-link-test";

} // namespace

class SlowLinkTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    std::unique_ptr<NetworkNamespace> m_machine; // the proxy's side
    std::unique_ptr<NetworkNamespace> m_server;  // the resolvers' side
    QProcess m_link;
    QProcess m_dnsdist;
    QByteArray m_dnsdistOutput;
    QString m_filteringLog;
    QString m_bootstrapLog;

    QString write(const QString& name, const QByteArray& text) { return writeFile(m_dir.filePath(name), text); }

    // Sets the link's round trip for every packet from now on.
    bool setRoundTrip(int milliseconds)
    {
        const QByteArray line = "rtt " + QByteArray::number(milliseconds) + "\n";
        m_link.write(line);
        return waitUntil([&] { return m_link.canReadLine() && m_link.readLine() == line; }, 10s);
    }

    // The TCP connections the filtering resolver accepted so far (dnsdist's own count).
    int filteringConnections()
    {
        const CommandOutput api = m_server->run(QStringLiteral("curl"), {QStringLiteral("-sf"), QStringLiteral("-H"),
                                                                         QStringLiteral("X-API-Key: ") + QString::fromLatin1(apiKey),
                                                                         QStringLiteral("http://127.0.0.1:8083/api/v1/servers/localhost")});
        const QJsonArray frontends = QJsonDocument::fromJson(api.output.toUtf8())[QStringLiteral("dohFrontends")].toArray();
        for (const QJsonValue& frontend : frontends) {
            if (frontend[QStringLiteral("address")].toString() == filteringAddress + QStringLiteral(":443"))
                return frontend[QStringLiteral("http-connects")].toInt();
        }
        return -1;
    }

    // Whether a connection of the proxy's to the filtering resolver has heard from it, as the
    // machine's kernel counts: the server's TLS flight, which ends the proxy's side of the handshake.
    bool filteringResolverSpoke()
    {
        const CommandOutput ss = m_machine->run(QStringLiteral("ss"), {QStringLiteral("-Htin"), QStringLiteral("state"), QStringLiteral("established"),
                                                                      QStringLiteral("dst"), filteringAddress, QStringLiteral("dport"), QStringLiteral("="),
                                                                      QStringLiteral(":443")});
        static const QRegularExpression received(QStringLiteral("bytes_received:(\\d+)"));
        for (auto match = received.globalMatch(ss.output); match.hasNext();) {
            if (match.next().captured(1).toLongLong() > 0)
                return true;
        }
        return false;
    }

    // How often `name`'s address was asked for in `file`, dnsdist's log of the queries it got.
    static int timesAsked(const QString& file, const QString& name)
    {
        QFile log(file);
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return int(log.readAll().count(" " + name.toLatin1() + ". A "));
    }
    // How often the filtering resolver was asked for `name`.
    int timesAsked(const QString& name) { return timesAsked(m_filteringLog, name); }
    // The look-ups of the resolvers' host names the bootstrap server got so far.
    QList<int> lookups() { return {timesAsked(m_bootstrapLog, filteringHost), timesAsked(m_bootstrapLog, publicHost)}; }

    struct Daemon {
        QProcess process;
        QByteArray log;
        quint16 port = 0;
        ~Daemon()
        {
            process.kill();
            process.waitForFinished(5000);
        }
    };

    // The built daemon inside the machine's namespace, with the test's resolvers by address or
    // by host name.
    void startProxy(Daemon& daemon, const QString& name, bool byName)
    {
        const QString folder = m_dir.filePath(name);
        QVERIFY(QDir().mkpath(folder));
        const QString shared = folder + QStringLiteral("/shared.plist");
        SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        SystemConfigStore store(folder + QStringLiteral("/system"));
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")}),
                 QString());
        daemon.port = freeUdpPort();
        const QString config = write(name + QStringLiteral("/dnsproxy.conf"),
                                     QStringLiteral("listen=127.0.0.1:%1\nlisten6=none\nsharedDefaultsFile=%2\nsystemConfigDir=%3\ncaFile=%4\n"
                                                    "flushTool=true\nproviderStateDir=%5\nbootstrapServers=%6\n"
                                                    "filteringResolverBaseURL=https://%7/dns-query/\n"
                                                    "publicResolverURL=https://%8/dns-query/public\n"
                                                    "publicResolverIPURL=https://10.97.0.3/dns-query/publicip\n")
                                         .arg(daemon.port)
                                         .arg(shared, store.directory(), m_certs.caFile, folder, filteringAddress,
                                              byName ? filteringHost : filteringAddress, byName ? publicHost : QStringLiteral("10.97.0.3"))
                                         .toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), folder);
        daemon.process.setProcessEnvironment(env);
        daemon.process.setProcessChannelMode(QProcess::MergedChannels);
        connect(&daemon.process, &QProcess::readyRead, this, [&daemon] { daemon.log += daemon.process.readAll(); });
        daemon.process.start(QStringLiteral("ip"), m_machine->execPrefix()
                                                       + QStringList{builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), QStringLiteral("--config"), config});
        QVERIFY(daemon.process.waitForStarted(10000));
        // Listening from here on.
        QVERIFY2(waitUntil([&] { return daemon.log.contains("DNS proxy started with client"); }, 20s), daemon.log.constData());
    }

    KdigResult ask(const Daemon& daemon, const QString& name, int timeoutSeconds = 10)
    {
        return QCoro::waitFor(kdig(daemon.port, name, QStringLiteral("A"), timeoutSeconds, QStringLiteral("127.0.0.1"), {},
                                    QStringList{QStringLiteral("ip")} + m_machine->execPrefix()));
    }

    // The round trips of a geostationary satellite and of a congested mobile link, with the
    // resolvers given by address and by host name.
    static void roundTrips()
    {
        QTest::addColumn<int>("roundTrip");
        QTest::addColumn<bool>("byName");
        for (const int roundTrip : {1200, 2500}) {
            const QByteArray seconds = QByteArray::number(roundTrip / 1000.0, 'f', 1);
            QTest::newRow(seconds + " s, by address") << roundTrip << false;
            QTest::newRow(seconds + " s, by name") << roundTrip << true;
        }
    }

    // Each name asked in turn must get the filtering resolver's answer, which it was asked once.
    void expectFilteredAnswers(const Daemon& daemon, const QStringList& names, int roundTrip)
    {
        for (const QString& name : names) {
            const KdigResult result = ask(daemon, name);
            qInfo("%s over a %d ms round trip: %s in %.0f ms", qPrintable(name), roundTrip, qPrintable(result.status), result.milliseconds);
            QVERIFY2(result.answers == QStringList{filteringAnswer},
                     qPrintable(name + QStringLiteral(": ") + result.output + QStringLiteral("\n--- the proxy's log:\n") + QString::fromUtf8(daemon.log)));
            QCOMPARE(timesAsked(name), 1);
        }
    }

    // Each host name of a resolver was looked up once since `before`, whatever timed out
    // meanwhile: a look-up still running is shared, and an address kept until it fails to connect.
    void expectLookups(const QList<int>& before, bool byName)
    {
        const QList<int> now = lookups();
        QCOMPARE(now[0] - before[0], byName ? 1 : 0);
        QCOMPARE(now[1] - before[1], byName ? 1 : 0);
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: network namespaces and tun devices need root");
        if (!QFile::exists(QStringLiteral("/dev/net/tun")))
            QSKIP("Skipped: no /dev/net/tun");
        QString whyNot;
        m_machine = NetworkNamespace::create(&whyNot);
        if (m_machine)
            m_server = NetworkNamespace::create(&whyNot);
        if (!m_server)
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));
        QVERIFY(m_dir.isValid());

        m_link.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_link.start(builtProgram("tests/support/delaylink/delay_link"),
                     {m_machine->name(), QStringLiteral("slow0"), m_server->name(), QStringLiteral("slow0"), QStringLiteral("100")});
        QVERIFY(m_link.waitForStarted(10000));
        QVERIFY(waitUntil([&] { return m_link.canReadLine() && m_link.readLine() == "ready\n"; }, 10s));
        for (const auto& [ns, address] : {std::pair{m_machine.get(), QStringLiteral("10.97.0.1/24")}, std::pair{m_server.get(), QStringLiteral("10.97.0.2/24")}}) {
            QVERIFY(ns->run(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), QStringLiteral("slow0")}).ok());
            QVERIFY(ns->run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("slow0"), QStringLiteral("up")}).ok());
        }
        QVERIFY(m_server->run(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.97.0.3/32"), QStringLiteral("dev"), QStringLiteral("lo")}).ok());

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs,
                                        QStringLiteral("DNS:%1,DNS:%2,IP:10.97.0.2,IP:10.97.0.3").arg(filteringHost, publicHost)),
                 QString());
        m_filteringLog = m_dir.filePath(QStringLiteral("filtering.log"));
        m_bootstrapLog = m_dir.filePath(QStringLiteral("bootstrap.log"));
        const QString doh = QStringLiteral("\"%1\", \"%2\", \"/dns-query\", { exactPathMatching = false }").arg(m_certs.certFile, m_certs.keyFile);
        const QString config = write(QStringLiteral("dnsdist.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            "setACL({\"0.0.0.0/0\"})\n"
            "setLocal(\"127.0.0.1:53\")\n"
            // The bootstrap server, across the slow link too.
            "addLocal(\"10.97.0.2:53\")\n"
            "addDOHLocal(\"10.97.0.2:443\", %1)\n"
            "addDOHLocal(\"10.97.0.3:443\", %1)\n"
            // Its count of accepted connections, read from inside the namespace.
            "webserver(\"127.0.0.1:8083\")\n"
            "setWebserverConfig({acl=\"127.0.0.0/8\", apiKey=hashPassword(\"%3\")})\n"
            "addAction(HTTPPathRule(\"/dns-query/client1\"), LogAction(\"%2\", false, true, false))\n"
            "addAction(OrRule({QNameRule(\"%5\"), QNameRule(\"%6\")}), LogAction(\"%7\", false, true, false))\n"
            "addAction(QNameRule(\"%5\"), SpoofAction({\"10.97.0.2\"}, {ttl=3600}))\n"
            "addAction(QNameRule(\"%6\"), SpoofAction({\"10.97.0.3\"}, {ttl=3600}))\n"
            "addAction(HTTPPathRule(\"/dns-query/public\"), SpoofAction({\"198.51.100.1\"}))\n"
            "addAction(HTTPPathRule(\"/dns-query/publicip\"), SpoofAction({\"198.51.100.2\"}))\n"
            "addAction(AllRule(), SpoofAction({\"%4\"}))\n")
                                                                      .arg(doh, m_filteringLog, QString::fromLatin1(apiKey), filteringAnswer, filteringHost, publicHost, m_bootstrapLog)
                                                                      .toUtf8());
        m_dnsdist.setProcessChannelMode(QProcess::MergedChannels);
        connect(&m_dnsdist, &QProcess::readyRead, this, [this] { m_dnsdistOutput += m_dnsdist.readAll(); });
        m_dnsdist.start(QStringLiteral("ip"), m_server->execPrefix()
                                                 + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"), QStringLiteral("--disable-syslog"),
                                                               QStringLiteral("-C"), config});
        QVERIFY(m_dnsdist.waitForStarted(10000));
        QVERIFY2(waitUntil([&] { return filteringConnections() == 0; }, 20s), m_dnsdistOutput.constData());
    }

    void cleanupTestCase()
    {
        for (QProcess* process : {&m_dnsdist, &m_link}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(10000)) {
                    process->kill();
                    process->waitForFinished();
                }
            }
        }
        m_server.reset();
        m_machine.reset();
    }

    // A proxy that opened its connection over a fast link, which then slows down: each fresh
    // name is answered over that connection in about one round trip, and no other connection
    // or look-up is made.
    void aWarmConnectionAnswersOverASlowLink_data() { roundTrips(); }
    void aWarmConnectionAnswersOverASlowLink()
    {
        QFETCH(int, roundTrip);
        QFETCH(bool, byName);
        QVERIFY(setRoundTrip(100));
        const QList<int> lookedUp = lookups();
        Daemon daemon;
        const QString tag = QStringLiteral("warm%1%2").arg(roundTrip).arg(byName ? QStringLiteral("name") : QStringLiteral("addr"));
        startProxy(daemon, tag, byName);
        QVERIFY2(waitUntil([&] { return daemon.log.count("Warmup complete") == 2; }, 20s), daemon.log.constData());
        expectFilteredAnswers(daemon, {tag + QStringLiteral("-first.test")}, 100);
        const int connections = filteringConnections();
        QVERIFY(connections > 0);

        QVERIFY(setRoundTrip(roundTrip));
        expectFilteredAnswers(daemon, {tag + QStringLiteral("-a.test"), tag + QStringLiteral("-b.test"), tag + QStringLiteral("-c.test")}, roundTrip);
        QCOMPARE(filteringConnections(), connections);
        expectLookups(lookedUp, byName);
    }

    // A proxy started on the slow link: its first ask may come before any connection could be
    // made (or, by name, before the bootstrap server answered), but the look-up and the
    // connection the proxy began go on, and every later ask is answered on it.
    void aProxyStartedOnASlowLinkAnswersFromItsSecondAsk_data() { roundTrips(); }
    void aProxyStartedOnASlowLinkAnswersFromItsSecondAsk()
    {
        QFETCH(int, roundTrip);
        QFETCH(bool, byName);
        QVERIFY(setRoundTrip(roundTrip));
        const QList<int> lookedUp = lookups();
        Daemon daemon;
        const QString tag = QStringLiteral("cold%1%2").arg(roundTrip).arg(byName ? QStringLiteral("name") : QStringLiteral("addr"));
        startProxy(daemon, tag, byName);
        // As a stub asks, giving up after 5 s; whatever the outcome, the filtering resolver was
        // not asked twice.
        const QString first = tag + QStringLiteral("-first.test");
        const KdigResult firstResult = ask(daemon, first, 5);
        qInfo("%s over a %d ms round trip, asked at once: %s in %.0f ms", qPrintable(first), roundTrip, qPrintable(firstResult.status),
              firstResult.milliseconds);
        QVERIFY(timesAsked(first) <= 1);

        // The connection it began opened (a stub asks again well after that), then every ask
        // is answered on it.
        QVERIFY2(waitUntil([&] { return filteringResolverSpoke(); }, 20s), daemon.log.constData());
        expectFilteredAnswers(daemon, {tag + QStringLiteral("-a.test")}, roundTrip);
        const int connections = filteringConnections();
        expectFilteredAnswers(daemon, {tag + QStringLiteral("-b.test"), tag + QStringLiteral("-c.test")}, roundTrip);
        QCOMPARE(filteringConnections(), connections);
        expectLookups(lookedUp, byName);
    }
};

QTEST_GUILESS_MAIN(SlowLinkTest)
#include "tst_slowlink.moc"
