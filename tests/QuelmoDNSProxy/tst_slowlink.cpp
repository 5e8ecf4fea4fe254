// The proxy over a slow link (a geostationary satellite, a congested mobile link): the daemon in
// a network namespace of its own, dnsdist in another (the filtering resolver on 10.97.0.2, the
// public one on 10.97.0.3, and the bootstrap server that names them on 10.97.0.2 port 53), and
// between them a link that holds every packet half the round trip each way
// (tests/support/delaylink: these kernels have no netem). The resolvers are given by address, or
// by host name as real installs give them. Each fresh name must be answered by the filtering
// resolver within the session's own limits (3 s without data), asked of it once, on the
// connection already open, and each host name looked up once. The link also loses packets (at
// random, or all of them for a while), carries a set rate, and the filtering resolver may sit
// behind a relay (tests/support/delaylink/tcp_relay) that can go on acknowledging and stop
// answering. Skips without root or /dev/net/tun.
#include "DnsPeers.h"
#include "NetworkNamespace.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString filteringAddress = QStringLiteral("10.97.0.2");
const QString filteringAnswer = QStringLiteral("192.0.2.10");
// The relay in front of the filtering resolver, and what it answers for a blocked name.
const QString relayAddress = QStringLiteral("10.97.0.4");
const QString blockedAnswer = QStringLiteral("0.0.0.0");

// Asks each name as a stub resolver does (one socket each, the same query again after each
// wait, up to the tries), the i-th ask `every` ms after the first; prints "asked NAME" as each
// first goes, then one line per name: "NAME RCODE ADDRESS ASKED_MS ANSWERED_MS" (RCODE -1: no
// answer; ADDRESS "-": none; the times from the first ask).
const char* const stubScript =
    "import random, select, socket, struct, sys, time\n"
    "port, wait, tries, every = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]) / 1000\n"
    "names = sys.argv[5:]\n"
    "def query(name):\n"
    "    q = struct.pack('>HHHHHH', random.randrange(65536), 0x0100, 1, 0, 0, 0)\n"
    "    for label in name.split('.'):\n"
    "        q += bytes([len(label)]) + label.encode()\n"
    "    return q + b'\\0' + struct.pack('>HH', 1, 1)\n"
    "start = time.monotonic()\n"
    "asks, pending, results = list(enumerate(names)), {}, {}\n"
    "while asks or pending:\n"
    "    now = time.monotonic() - start\n"
    "    while asks and asks[0][0] * every <= now:\n"
    "        i, name = asks.pop(0)\n"
    "        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "        s.connect(('127.0.0.1', port))\n"
    "        q = query(name)\n"
    "        s.send(q)\n"
    "        print('asked', name, flush=True)\n"
    "        pending[s] = [name, q, 1, now + wait, now]\n"
    "    due = [p[3] for p in pending.values()] + ([asks[0][0] * every] if asks else [])\n"
    "    ready = select.select(list(pending), [], [], max(0, min(due) - now))[0]\n"
    "    now = time.monotonic() - start\n"
    "    for s in ready:\n"
    "        p = pending[s]\n"
    "        try:\n"
    "            data = s.recv(4096)\n"
    "        except OSError:\n"
    "            continue\n"
    "        if data[:2] != p[1][:2]:\n"
    "            continue\n"
    "        rcode, count = data[3] & 15, struct.unpack('>H', data[6:8])[0]\n"
    "        address = '.'.join(str(b) for b in data[-4:]) if rcode == 0 and count > 0 else '-'\n"
    "        results[p[0]] = (rcode, address, p[4], now)\n"
    "        del pending[s]\n"
    "        s.close()\n"
    "    for s, p in list(pending.items()):\n"
    "        if now >= p[3]:\n"
    "            if p[2] < tries:\n"
    "                p[2] += 1\n"
    "                p[3] = now + wait\n"
    "                s.send(p[1])\n"
    "            else:\n"
    "                results[p[0]] = (-1, '-', p[4], now)\n"
    "                del pending[s]\n"
    "                s.close()\n"
    "for name in names:\n"
    "    rcode, address, asked, answered = results[name]\n"
    "    print(name, rcode, address, round(asked * 1000), round(answered * 1000), flush=True)\n";

// One answer of the stub.
struct StubAnswer {
    QString name;
    int rcode = -1;   // -1: none came within the stub's tries
    QString address;  // "-": none
    int askedMs = 0;  // from the first ask
    int answeredMs = 0;
    bool answered() const { return rcode == 0 && address != QLatin1String("-"); }
};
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
    QProcess m_relay;
    QProcess m_dnsdist;
    QByteArray m_dnsdistOutput;
    QString m_filteringLog;
    QString m_bootstrapLog;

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


    QString write(const QString& name, const QByteArray& text) { return writeFile(m_dir.filePath(name), text); }

    // Changes the link for every packet from now on (see delay_link): "rtt MS", "loss PCT",
    // "hole MS", "rate KBIT".
    bool shapeLink(const QByteArray& command)
    {
        const QByteArray line = command + "\n";
        m_link.write(line);
        return waitUntil([&] { return m_link.canReadLine() && m_link.readLine() == line; }, 10s);
    }
    bool setRoundTrip(int milliseconds) { return shapeLink("rtt " + QByteArray::number(milliseconds)); }

    // The stub's asks from inside the machine's namespace, started now; `wait` seconds a try.
    std::unique_ptr<QProcess> startStub(const Daemon& daemon, const QStringList& names, int everyMs, int wait = 5, int tries = 2)
    {
        auto stub = std::make_unique<QProcess>();
        stub->start(QStringLiteral("ip"), m_machine->execPrefix()
                                             + QStringList{QStringLiteral("python3"), QStringLiteral("-c"), QString::fromLatin1(stubScript),
                                                           QString::number(daemon.port), QString::number(wait), QString::number(tries),
                                                           QString::number(everyMs)}
                                             + names);
        return stub;
    }
    static QList<StubAnswer> stubAnswers(QProcess& stub)
    {
        QList<StubAnswer> answers;
        if (!waitUntil([&] { return stub.state() == QProcess::NotRunning; }, 120s))
            return answers;
        for (const QByteArray& line : stub.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() == 5)
                answers << StubAnswer{QString::fromLatin1(f[0]), f[1].toInt(), QString::fromLatin1(f[2]), f[3].toInt(), f[4].toInt()};
        }
        return answers;
    }
    static QStringList names(const QString& tag, int count)
    {
        QStringList made;
        for (int i = 0; i < count; ++i)
            made << QStringLiteral("%1-%2.test").arg(tag).arg(i);
        return made;
    }
    // The proxy's connections to `address` port 443 in any state (a SYN on its way included).
    int connectionsTo(const QString& address)
    {
        const CommandOutput ss = m_machine->run(QStringLiteral("ss"), {QStringLiteral("-Htn"), QStringLiteral("dst"), address,
                                                                      QStringLiteral("dport"), QStringLiteral("="), QStringLiteral(":443")});
        return int(ss.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size());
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

    // The built daemon inside the machine's namespace, with the test's resolvers by address or
    // by host name.
    // `filtering`: the filtering resolver's host when it is not the usual one.
    void startProxy(Daemon& daemon, const QString& name, bool byName, const QString& filtering = {})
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
                                              !filtering.isEmpty() ? filtering : byName ? filteringHost : filteringAddress,
                                              byName ? publicHost : QStringLiteral("10.97.0.3"))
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
        for (const QString& address : {QStringLiteral("10.97.0.3/32"), relayAddress + QStringLiteral("/32")})
            QVERIFY(m_server->run(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), QStringLiteral("lo")}).ok());

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs,
                                        QStringLiteral("DNS:%1,DNS:%2,IP:10.97.0.2,IP:10.97.0.3,IP:%3").arg(filteringHost, publicHost, relayAddress)),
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
            // The filtering resolver refuses names under blocked.test; the public ones answer them.
            "local blocked = newSuffixMatchNode()\n"
            "blocked:add(\"blocked.test\")\n"
            "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), SuffixMatchNodeRule(blocked)}), SpoofAction({\"0.0.0.0\"}, {ttl=10}))\n"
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
        for (QProcess* process : {&m_relay, &m_dnsdist, &m_link}) {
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

    // Links that lose, bunch or hold back what they carry, and servers that stop answering: a
    // request's clock without data starts when it is written and again with whatever the server
    // sends, a silent connection and one that only acknowledges are left for a new one, and every
    // ask of a stub (5 s, twice) is answered. What each row measured is printed beside it.
    void aBadLinkStillAnswers_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("bursts of total loss, 50 ms") << QStringLiteral("bursts");
        QTest::newRow("20 % random loss, 300 ms") << QStringLiteral("lossy");
        // How the queue of a narrow link drains varies from run to run: each run must hold.
        for (int run = 1; run <= 4; ++run)
            QTest::newRow(QByteArray("32 kbit/s, 100 asks at once, run ") + QByteArray::number(run)) << QStringLiteral("narrow");
        // Narrower still: the last requests' bytes take longer than a request's clock to reach
        // the server, and the answers longer than a stub's first wait; every ask is answered.
        for (int run = 1; run <= 2; ++run)
            QTest::newRow(QByteArray("24 kbit/s, 100 asks at once, run ") + QByteArray::number(run)) << QStringLiteral("narrower");
        QTest::newRow("a cold start at 2.5 s by host name") << QStringLiteral("cold");
        QTest::newRow("a black hole at 300 ms") << QStringLiteral("blackhole");
        QTest::newRow("a relay that acknowledges and forwards nothing") << QStringLiteral("wedge");
    }
    void aBadLinkStillAnswers()
    {
        QFETCH(QString, scenario);
        // A repeated row's runs each get names and a proxy folder of their own.
        const QString tag = scenario.startsWith(QLatin1String("narrow")) ? scenario + QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(' '), -1)
                                                                           : scenario;
        // The kernel seeds a new connection's round trip from the last one to the same server:
        // each row starts from nothing the rows before measured.
        m_machine->run(QStringLiteral("ip"), {QStringLiteral("tcp_metrics"), QStringLiteral("flush"), QStringLiteral("all")});
        QVERIFY(shapeLink("loss 0"));
        QVERIFY(shapeLink("rate 0"));
        QVERIFY(shapeLink("hole 0"));
        const int roundTrip = scenario == "lossy" || scenario == "blackhole" ? 300 : scenario == "cold" ? 2500 : 50;
        // A black hole meets a connection that knows its round trip: one that just measured
        // another would retransmit later, as its kernel's time-out says.
        QVERIFY(setRoundTrip(scenario == "cold" || scenario == "blackhole" ? roundTrip : 50));
        if (scenario == "wedge") {
            m_relay.start(QStringLiteral("ip"), m_server->execPrefix()
                                                    + QStringList{builtProgram("tests/support/delaylink/tcp_relay"), relayAddress, QStringLiteral("443"),
                                                                  filteringAddress, QStringLiteral("443")});
            QVERIFY(m_relay.waitForStarted(10000));
            QVERIFY(waitUntil([&] { return m_relay.canReadLine() && m_relay.readLine() == "ready\n"; }, 10s));
        }
        Daemon daemon;
        startProxy(daemon, tag, scenario == "cold", scenario == "wedge" ? relayAddress : QString());
        if (scenario != "cold") {
            // A warm connection over a good link first, then the link turns bad.
            QVERIFY2(waitUntil([&] { return daemon.log.count("Warmup complete") == 2; }, 20s), daemon.log.constData());
            QCOMPARE(ask(daemon, tag + QStringLiteral("-first.test")).answers, QStringList{filteringAnswer});
            QVERIFY(setRoundTrip(roundTrip));
        }

        QList<StubAnswer> answers;
        if (scenario == "bursts") {
            // 20 s of asks, five a second, through holes of 2, 3 and 1.5 s (a third of the time,
            // asks in every hole and just before it).
            auto stub = startStub(daemon, names(tag, 100), 200);
            QTimer::singleShot(1900ms, this, [this] { m_link.write("hole 2000\n"); });
            QTimer::singleShot(8400ms, this, [this] { m_link.write("hole 3000\n"); });
            QTimer::singleShot(14900ms, this, [this] { m_link.write("hole 1500\n"); });
            answers = stubAnswers(*stub);
        } else if (scenario == "lossy") {
            QVERIFY(shapeLink("loss 20"));
            auto stub = startStub(daemon, names(tag, 30), 500);
            answers = stubAnswers(*stub);
        } else if (scenario == "narrow" || scenario == "narrower") {
            QVERIFY(shapeLink(scenario == "narrow" ? "rate 32" : "rate 24"));
            auto stub = startStub(daemon, names(tag, 100), 0);
            answers = stubAnswers(*stub);
        } else if (scenario == "cold") {
            // Asked while the look-up and the connection the proxy began at start are on their way.
            QTest::qWait(2000);
            auto stub = startStub(daemon, names(tag, 10), 0);
            answers = stubAnswers(*stub);
        } else if (scenario == "blackhole") {
            // Everything is lost for 10 s from an ask: the new connection is begun within about
            // 1.5 s of it (the silence it meets, not the requests' time-outs, tells), and once the
            // hole is over the filtering resolver answers again.
            auto settle = startStub(daemon, names(tag + QStringLiteral("-settle"), 8), 400);
            QCOMPARE(stubAnswers(*settle).size(), 8);
            const int before = connectionsTo(filteringAddress);
            QVERIFY(shapeLink("hole 10000"));
            auto stub = startStub(daemon, {tag + QStringLiteral("-in-the-hole.test")}, 0);
            QVERIFY(waitUntil([&] { return stub->canReadLine(); }, 20s));
            QElapsedTimer sinceAsk;
            sinceAsk.start();
            QVERIFY2(waitUntil([&] { return connectionsTo(filteringAddress) > before; }, 9s), daemon.log.constData());
            const qint64 newConnection = sinceAsk.elapsed();
            qInfo("black hole at %d ms: a new connection begun %lld ms after the ask", roundTrip, newConnection);
            QVERIFY2(newConnection <= 2000, qPrintable(QString::number(newConnection)));
            stubAnswers(*stub);
            QVERIFY(waitUntil([&] { return sinceAsk.elapsed() >= 10500; }, 20s));
            auto after = startStub(daemon, names(tag + QStringLiteral("-after"), 3), 0);
            answers = stubAnswers(*after);
            for (const StubAnswer& a : answers)
                QVERIFY2(a.address == filteringAnswer, qPrintable(a.name + QStringLiteral(" got ") + a.address));
        } else if (scenario == "wedge") {
            // The relay goes on acknowledging and forwards nothing: blocked names asked from then
            // on, one every half second for 8 s, and fresh names beside them. Each must get the
            // blocking answer or SERVFAIL once the PING went unanswered and a new connection took
            // over (about 4 s), never a real address, and the filtering resolver answers again.
            m_relay.write("wedge\n");
            QVERIFY(waitUntil([&] { return m_relay.canReadLine() && m_relay.readLine() == "wedge\n"; }, 10s));
            QStringList asked;
            for (int i = 0; i < 16; ++i)
                asked << QStringLiteral("%1-%2.blocked.test").arg(tag).arg(i) << QStringLiteral("%1-fresh-%2.test").arg(tag).arg(i);
            auto stub = startStub(daemon, asked, 250);
            answers = stubAnswers(*stub);
            int backAt = -1;
            for (const StubAnswer& a : answers) {
                const bool blocked = a.name.contains(QLatin1String(".blocked."));
                if (!blocked && a.address == filteringAnswer && (backAt < 0 || a.answeredMs < backAt))
                    backAt = a.answeredMs;
                if (blocked && a.answeredMs >= 4500)
                    QVERIFY2(a.address == blockedAnswer || a.rcode == 2,
                             qPrintable(a.name + QStringLiteral(" got ") + a.address + QStringLiteral(" at ") + QString::number(a.answeredMs)));
            }
            qInfo("relay wedge: the filtering resolver answered again %d ms after the wedge", backAt);
            QVERIFY(backAt >= 0 && backAt <= 4500);
        }

        int filtered = 0;
        int filteredInTime = 0; // by the filtering resolver within 8 s of the first ask
        int answered = 0;
        int slowest = 0;
        QStringList unanswered;
        for (const StubAnswer& a : answers) {
            // SERVFAIL is as good as the blocking answer for a blocked name.
            const bool refusedBlocked = a.rcode == 2 && a.name.contains(QLatin1String(".blocked."));
            if (a.answered())
                ++answered;
            else if (!refusedBlocked)
                unanswered << QStringLiteral("%1 (rcode %2 at %3 ms)").arg(a.name).arg(a.rcode).arg(a.answeredMs - a.askedMs);
            if (a.address == filteringAnswer || a.address == blockedAnswer) {
                ++filtered;
                filteredInTime += a.answeredMs - a.askedMs <= 8000 ? 1 : 0;
            }
            slowest = std::max(slowest, a.answeredMs - a.askedMs);
        }
        qInfo("%s: %d of %lld answered, %d by the filtering resolver (%d within 8 s), the slowest in %d ms", qPrintable(scenario), answered,
              answers.size(), filtered, filteredInTime, slowest);
        QVERIFY(!answers.isEmpty());
        QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered.join(QStringLiteral(", ")) + QStringLiteral("\n--- the proxy's log:\n") + QString::fromUtf8(daemon.log)));
        // Where the filtering resolver could answer within a stub's wait, it did.
        if (scenario == "cold")
            QCOMPARE(filtered, answers.size());
        // A narrow link or a short burst of total loss costs the filtering resolver next to
        // nothing: a request's time counts from when the server could have it, and a request
        // on a connection that fell silent goes to the one that replaced it.
        if (scenario == "narrow" || scenario == "bursts")
            QVERIFY2(filteredInTime * 100 >= answers.size() * 98, qPrintable(QString::number(filteredInTime)));
        if (scenario == "wedge") {
            m_relay.closeWriteChannel();
            QVERIFY(m_relay.waitForFinished(10000));
        }
    }
};

QTEST_GUILESS_MAIN(SlowLinkTest)
#include "tst_slowlink.moc"
