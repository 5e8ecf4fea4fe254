// The proxy end to end: kdig asks the provider on a free port, the provider asks dnsdist over
// DoH; flushes, path changes, sleep and wake, and the report of a critical stop.
#include "DNSProxyProvider.h"
#include "DnsPeers.h"
#include "HttpSession.h"
#include "Logger.h"
#include "NotifyCenter.h"
#include "DnsTestMessages.h"
#include "ProxyTestPeers.h"
#include "SharedDefaults.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;

namespace {

// Runs a DNSProxyProvider end to end: initTestCase builds test certificates, a signed zone, a
// shared dnsdist DoH server, a UDP socket that never reads and a local receiver for stop reports,
// and init resets the stored settings, the console-user file, the flush count and the received
// report bodies before each test. Each test builds a provider through config() and provider(),
// whose Environment hooks route settings reads, the console file, system cache flushes and route
// following into this fixture's fields. It then asks the provider with kdig or raw UDP datagrams,
// checks replies, log lines, cache size and hook counters, and awaits stop() when the start
// succeeded.
constexpr const char* deviceUUID = "6F1C5A0E-1B2C-4D3E-8F40-000000000001";

// Stands in for the backend's Edge Function until a test needs more of the backend.
struct ReportReceiver {
    // Serves the one POST route set up in the constructor; any other path or method gets no
    // handler from this receiver.
    QHttpServer server;
    // Chosen by the system because listen is given port 0; initTestCase checks that it is not zero
    // before any test runs.
    quint16 port = 0;
    // One parsed JSON object per report, in arrival order; init empties it before each test.
    QList<QJsonObject> bodies;
    // The Authorization header of each report, appended next to its body; init does not clear this
    // list.
    QList<QByteArray> authorizations;

    ReportReceiver()
    {
        server.route(QStringLiteral("/functions/v1/dying-breath"), QHttpServerRequest::Method::Post,
                     [this](const QHttpServerRequest& request) {
                         // A body that is not a JSON object becomes an empty QJsonObject here, so
                         // a report is still counted.
                         bodies << QJsonDocument::fromJson(request.body()).object();
                         authorizations << request.value("Authorization");
                         // Every report is answered 500, so the provider's report path always
                         // meets a failing status, which criticalStopsAreReported expects in the
                         // log as "status: 500".
                         return QHttpServerResponse(QHttpServerResponse::StatusCode::InternalServerError);
                     });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
};

} // namespace

// Qt Test runs the private slots in declaration order, calling init before each test function and
// each data row, and initTestCase once before all of them.
class ProviderTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    proxytest::SignedZone m_zone;
    // The DoH server most tests share; answersThroughTheFilteringResolverAndFromTheCache and
    // fallbackAnswersEndWithTheFallback start their own on another port.
    Dnsdist m_dnsdist;
    // Picked once in initTestCase and used by config() whenever it is given no port of its own.
    quint16 m_dohPort = 0;
    QUdpSocket m_neverAnswers; // dnsdist's server for never.test: it never reads
    // Its port goes into every config as the backend URL, so stop reports land in its bodies list.
    ReportReceiver m_backend;
    // Lives in the notify folder of the temporary directory; tests post the flush notification
    // through it and the provider gets it as its notify center.
    std::unique_ptr<NotifyCenter> m_notify;
    // Recreated in init; the tests store agh_client_id and device_id here, and the provider reads
    // them through the sharedString hook.
    std::unique_ptr<SharedDefaults> m_shared;
    // Path of the console user's settings file under the temporary home; an empty string makes the
    // consoleUserConfig hook report no console user.
    QString m_consoleFile;
    // Counted by the default flush hook only, so tests that pass their own flush leave it at 0.
    int m_flushes = 0;
    // While set, reads of the shared settings wait (away from the event loop) for a permit.
    std::atomic<bool> m_holdSettings{false};
    // Each held settings read takes one permit, so whoever sets m_holdSettings must release one
    // permit per read it expects.
    QSemaphore m_settingsRead;
    QStringList m_followed; // the destinations the provider asked the path to carry routes to

    // All three resolver URLs share one base on the DoH port; the public ones differ only by their
    // suffix. With m_dohPort 4443 and pub "public", the public URL ends "/dns-query/public" and
    // the IP URL "/dns-query/publicip"; with "broken" both end "/dns-query/broken". backend.test
    // is a passthrough domain and the proxy listens on a fresh free UDP port of localhost.
    DNSProxyConfig config(const QString& pub = QStringLiteral("public"), quint16 dohPort = 0)
    {
        DNSProxyConfig c;
        // A dohPort of 0 means the shared server's port, which is what the default argument gives.
        const QString base = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(dohPort ? dohPort : m_dohPort);
        c.settings.filteringResolverBaseURL = base;
        c.settings.publicResolverURL = base + pub;
        c.settings.publicResolverIPURL = base + (pub == QLatin1String("broken") ? pub : pub + QStringLiteral("ip"));
        c.settings.passthroughDomains = {QStringLiteral("backend.test")};
        c.settings.backendURL = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port);
        c.settings.anonKey = QStringLiteral("anon-key");
        c.settings.webSocketHost = QStringLiteral("ws.quelmo.test");
        c.settings.webSocketAddress = QStringLiteral("127.0.0.1");
        c.settings.webSocketPort = freeTcpPort(); // nothing listens: the monitor just retries
        c.listen = {QHostAddress::LocalHost, freeUdpPort()};
        return c;
    }

    // Builds a provider whose environment is wired to this fixture: settings come from m_shared,
    // the console file from m_consoleFile, route requests land in m_followed, and cache flushes go
    // to the given coroutine or, when none is given, to one that counts into m_flushes.
    std::unique_ptr<DNSProxyProvider> provider(DNSProxyConfig c, std::function<QCoro::Task<SystemToolResult>()> flush = {})
    {
        DNSProxyProvider::Environment env;
        // Checks the flag before each read, so clearing it lets later reads through without a
        // permit; reads already blocked still wait for release.
        env.sharedString = [this](const QString& key) {
            if (m_holdSettings)
                m_settingsRead.acquire();
            return m_shared->string(key);
        };
        env.consoleUserConfig = [this]() -> std::optional<DNSProxyProvider::Environment::UserFile> {
            if (m_consoleFile.isEmpty())
                return std::nullopt;
            // Pairs the console file with the test process's own uid.
            return DNSProxyProvider::Environment::UserFile{m_consoleFile, uint(::getuid())};
        };
        // The default reports the command "flush-tool" as run with exit code 0; the log lines
        // checked in flushNotificationEmptiesTheCache name that command.
        env.flushSystemDNSCache = flush ? flush : [this]() -> QCoro::Task<SystemToolResult> {
            ++m_flushes;
            co_return SystemToolResult{QStringLiteral("flush-tool"), true, 0, {}};
        };
        env.notifyCenter = m_notify.get();
        // Path updates closer together than 50 ms are evaluated as one; the 150 ms waits in the
        // path tests are three of these.
        env.pathDebounce = std::chrono::milliseconds(50);
        // Keeps only the latest list, so m_followed shows what the provider asked for most
        // recently.
        env.followRoutesTo = [this](const QStringList& destinations) { m_followed = destinations; };
        return std::make_unique<DNSProxyProvider>(std::move(c), std::move(env));
    }

    // Runs the start coroutine to completion and returns its error text; tests compare it with an
    // empty QString for success.
    static QString start(DNSProxyProvider& p) { return QCoro::waitFor(p.start()); }
    // What the provider said of the network path, in order.
    static QStringList networkLines(const LogCapture& capture)
    {
        QStringList lines;
        for (const QString& m : capture.messages()) {
            if (m.startsWith(QLatin1String("Network")))
                lines << m;
        }
        return lines;
    }
    // Blocks until kdig, aimed at the proxy's listening port with its default options, has
    // finished.
    static KdigResult ask(const DNSProxyProvider& p, const QString& name) { return QCoro::waitFor(kdig(p.listenPort(), name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The CA file must exist before it can be trusted, and the trust lets HttpSession accept
        // the certificate dnsdist presents.
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs), QString());
        QVERIFY(HttpSession::addTrustedCaFile(m_certs.caFile));
        m_dohPort = freeTcpPort();
        // The zone is started before dnsdist because the DoH configuration needs the zone's port,
        // as it needs the port of the socket that never answers.
        QCOMPARE(m_zone.start(), QString());
        QVERIFY(m_neverAnswers.bind(QHostAddress::LocalHost, 0));
        // dnsdist is given its DoH port both in its configuration and as the port start() is to
        // watch.
        QCOMPARE(m_dnsdist.start(proxytest::dohConfig(m_dohPort, m_certs, m_zone.port(), m_neverAnswers.localPort()), m_dohPort), QString());
        QVERIFY(m_backend.port != 0);
        // The notify folder must exist before NotifyCenter is built on it.
        QDir(m_dir.path()).mkpath(QStringLiteral("notify"));
        m_notify = std::make_unique<NotifyCenter>(m_dir.filePath(QStringLiteral("notify")));
    }

    void init()
    {
        // Each test gets its own settings object on the same path, and the file is deleted so
        // nothing a previous test stored is left on disk.
        m_shared = std::make_unique<SharedDefaults>(m_dir.filePath(QStringLiteral("shared.plist")));
        QFile::remove(m_shared->path());
        // Reset to the default path because noConsoleUser empties it.
        m_consoleFile = m_dir.filePath(QStringLiteral("home/.config/quelmo/group.com.quelmo.shared.plist"));
        QFile::remove(m_consoleFile);
        m_flushes = 0;
        // Only the bodies are cleared; tests that check a report expect exactly the ones sent
        // during that test.
        m_backend.bodies.clear();
    }

    // Out of descriptors (as a flood of sockets once took them all), the upkeep after network work
    // still runs and the proxy keeps answering: nothing it starts then needs a descriptor. First,
    // while no upkeep of an earlier test has run in this process.
    void outOfDescriptorsTheUpkeepRunsAndTheProxyAnswers()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // The first answer must come through the network, so the upkeep that follows network work
        // is scheduled.
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.10")}); // a miss: the upkeep follows
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        // The soft limit becomes the descriptors now open plus 32, with the hard limit kept so it
        // can be restored: with 20 open the limit is 52 and the loop below fills the remaining
        // slots.
        const rlimit low{rlim_t(QDir(QStringLiteral("/proc/self/fd")).count() + 32), limit.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> taken;
        // Opens /dev/null until open fails, so no descriptor is left for anything the provider
        // starts meanwhile.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        // errno is read right after the failing open, before close or setrlimit can change it.
        const int full = errno;
        QTest::qWait(7000); // past the upkeep and the memory it gives back
        // The descriptors and the old limit are given back before any check, so a failing
        // comparison cannot return early and leave the process starved.
        for (const int fd : taken)
            ::close(fd);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        QCOMPARE(full, EMFILE);
        // After the limits are restored the proxy still answers, showing the starved upkeep did
        // not stop it.
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.10")});
        QCoro::waitFor(p->stop(15));
    }

    void answersThroughTheFilteringResolverAndFromTheCache()
    {
        // A server of its own, stopped half-way to show the second answer is a cache hit.
        Dnsdist own;
        // A server of this test's own, started with no zone ports, so stopping it leaves the
        // shared server untouched.
        const quint16 port = freeTcpPort();
        QCOMPARE(own.start(proxytest::dohConfig(port, m_certs), port), QString());
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config(QStringLiteral("public"), port));
        LogCapture capture;
        QCOMPARE(start(*p), QString());
        // No device_id was stored, so the WebSocket monitor must not start and wsMonitor() stays
        // null.
        QVERIFY(capture.contains(QStringLiteral("WS: No deviceID found — monitor will NOT start")));
        QVERIFY(capture.contains(QStringLiteral("DNS proxy started with client: ") + logTag(u"client1")));
        QVERIFY(!p->wsMonitor());

        const KdigResult allowed = ask(*p, QStringLiteral("allowed.test"));
        QCOMPARE(allowed.status, QStringLiteral("NOERROR"));
        QCOMPARE(allowed.answers, QStringList{QStringLiteral("192.0.2.10")});
        const KdigResult blocked = ask(*p, QStringLiteral("www.blocked.test"));
        QCOMPARE(blocked.answers, QStringList{QStringLiteral("0.0.0.0")});

        // With the only upstream gone, the next answer can come only from the cache.
        own.stop();
        const KdigResult again = ask(*p, QStringLiteral("allowed.test"));
        QCOMPARE(again.status, QStringLiteral("NOERROR")); // kdig itself checks the reply's ID
        QCOMPARE(again.answers, QStringList{QStringLiteral("192.0.2.10")});

        // Another spelling asks the same question: the cached answer, in the asker's spelling.
        const QByteArray mixed = dnstest::query(0x77, "AlLoWeD.TeSt");
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        client.writeDatagram(mixed, QHostAddress::LocalHost, p->listenPort());
        QTRY_VERIFY_WITH_TIMEOUT(client.hasPendingDatagrams(), 20000);
        const QByteArray reply = client.receiveDatagram().data();
        QVERIFY(dns::isReplyTo(reply, mixed));
        // Everything after the 12-byte DNS header, the question included, must match the query
        // byte for byte, so the reply keeps the asker's letter case.
        QCOMPARE(reply.mid(12, mixed.size() - 12), mixed.mid(12));
        // The address is the one cached from the earlier all-lowercase queries.
        QCOMPARE(proxytest::firstAddress(reply), dnstest::bytes({192, 0, 2, 10}));
        QCoro::waitFor(p->stop(15));
    }

    // The flags of a cached answer are its asker's whoever filled the entry, the upstream (one
    // that refuses queries without RD) is always asked with RD, and an answer asked with CD (or
    // DO) goes only to askers with the same bits.
    void cachedAnswersCarryTheAskersFlags_data()
    {
        QTest::addColumn<QStringList>("filling"); // kdig options of the query that fills the entry
        QTest::addColumn<QStringList>("asking");  // and of the one answered from the cache
        const QStringList plain;
        const QStringList noRecursion{QStringLiteral("+nordflag")};
        const QStringList checkingDisabled{QStringLiteral("+cdflag")};
        const QStringList odd{QStringLiteral("+nordflag"), QStringLiteral("+cdflag"), QStringLiteral("+dnssec")};
        QTest::newRow("plain, plain") << plain << plain;
        QTest::newRow("RD=0 CD=1 DO, plain") << odd << plain;
        QTest::newRow("plain, RD=0 CD=1 DO") << plain << odd;
        QTest::newRow("RD=0, CD=1") << noRecursion << checkingDisabled;
        QTest::newRow("CD=1, RD=0") << checkingDisabled << noRecursion;
        QTest::newRow("RD=0 CD=1 DO, RD=0 CD=1 DO") << odd << odd;
    }
    void cachedAnswersCarryTheAskersFlags()
    {
        QFETCH(QStringList, filling);
        QFETCH(QStringList, asking);
        // This client ID is the upstream described in the comment above, the one that refuses
        // queries without RD.
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("picky"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // Expected header flags for given kdig options: qr and ra always, rd only when the query
        // set it, cd only when it was asked. For "+nordflag +cdflag +dnssec" that gives qr, ra,
        // cd.
        const auto served = [](const QStringList& options) {
            QStringList flags{QStringLiteral("qr")};
            if (!options.contains(QStringLiteral("+nordflag")))
                flags << QStringLiteral("rd");
            flags << QStringLiteral("ra");
            if (options.contains(QStringLiteral("+cdflag")))
                flags << QStringLiteral("cd");
            return flags;
        };
        // A name per row built from the data tag: "RD=0 CD=1 DO, plain" becomes
        // "flagsRD0CD1DOplain.test".
        const QString name = QStringLiteral("flags%1.test").arg(QTest::currentDataTag()).remove(u' ').remove(u',').remove(u'=');
        // Filters by substring, so "+cdflag" and "+dnssec" count while "+nordflag" does not; the
        // RD bit alone never splits a cache entry.
        const auto bits = [](const QStringList& options) { return QStringList{options.filter(QStringLiteral("cd")) + options.filter(QStringLiteral("dnssec"))}; };
        // The first query fills the entry from the network, the second is answered from the cache,
        // and both must see their own flags.
        for (const QStringList& options : {filling, asking}) {
            const KdigResult r = QCoro::waitFor(kdig(p->listenPort(), name, QStringLiteral("A"), 5, QStringLiteral("127.0.0.1"), options));
            QCOMPARE(r.status, QStringLiteral("NOERROR"));
            QCOMPARE(r.flags, served(options));
            QCOMPARE(r.answers, QStringList{QStringLiteral("192.0.2.10")});
        }
        // One entry when both queries carry the same CD and DO options, two otherwise: "RD=0,
        // CD=1" gives {} against {"+cdflag"}, so 2.
        QCOMPARE(p->resolver()->cache().size(), bits(filling) == bits(asking) ? 1 : 2);
        QCoro::waitFor(p->stop(15));
    }

    // A reply carries an OPT record exactly when its asker's query did (the proxy's size, the
    // asker's DO bit), from the network and from the cache, whichever query filled the entry.
    void repliesCarryAnOptRecordExactlyWhenTheAskerSentOne_data()
    {
        QTest::addColumn<QStringList>("filling"); // kdig options of the query that fills the entry
        QTest::addColumn<QStringList>("asking");  // and of the one answered from the cache
        const QStringList plain{QStringLiteral("+noedns")};
        const QStringList edns{QStringLiteral("+edns"), QStringLiteral("+bufsize=4096")};
        const QStringList dnssec{QStringLiteral("+dnssec"), QStringLiteral("+nsid")};
        QTest::newRow("no EDNS, no EDNS") << plain << plain;
        QTest::newRow("no EDNS, EDNS") << plain << edns;
        QTest::newRow("EDNS with DO and NSID, no EDNS") << dnssec << plain;
        QTest::newRow("EDNS, EDNS with DO and NSID") << edns << dnssec;
    }
    void repliesCarryAnOptRecordExactlyWhenTheAskerSentOne()
    {
        QFETCH(QStringList, filling);
        QFETCH(QStringList, asking);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // "EDNS, EDNS with DO and NSID" gives "optEDNSEDNSwithDOandNSID.test", a name no other row
        // asks.
        const QString name = QStringLiteral("opt%1.test").arg(QTest::currentDataTag()).remove(u' ').remove(u',');
        for (const QStringList& options : {filling, asking}) {
            const KdigResult r = QCoro::waitFor(kdig(p->listenPort(), name, QStringLiteral("A"), 5, QStringLiteral("127.0.0.1"), options));
            QVERIFY2(r.status == QStringLiteral("NOERROR"), qPrintable(r.output));
            QCOMPARE(r.answers, QStringList{QStringLiteral("192.0.2.10")});
            // kdig sends an OPT record unless told "+noedns", so this says whether the asker had
            // one.
            const bool edns = !options.contains(QStringLiteral("+noedns"));
            const QString flags = options.contains(QStringLiteral("+dnssec")) ? QStringLiteral("do") : QString();
            QVERIFY2(r.output.contains(QStringLiteral("ADDITIONAL: %1").arg(edns ? 1 : 0)), qPrintable(r.output));
            // The OPT record gives the proxy's 1232-byte size even when the asker advertised 4096,
            // and echoes only the asker's DO bit.
            QCOMPARE(r.output.contains(QStringLiteral(";; Version: 0; flags: %1; UDP size: 1232 B; ext-rcode: NOERROR").arg(flags)), edns);
            QVERIFY2(!r.output.contains(QStringLiteral("NSID")), qPrintable(r.output)); // no option the proxy does not give
        }
        // Askers with and without EDNS share an entry; DO askers have their own.
        QCOMPARE(p->resolver()->cache().size(), filling.contains(QStringLiteral("+dnssec")) == asking.contains(QStringLiteral("+dnssec")) ? 1 : 2);
        QCoro::waitFor(p->stop(15));
    }

    void fallsBackToThePublicResolverThenServFail()
    {
        // The stored client ID is the one whose filtering path fails, so answers must come from
        // the public resolver.
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("broken"));
        {
            // The inner scope stops and destroys this provider before the second one, whose public
            // resolver also fails, is built.
            auto p = provider(config());
            QCOMPARE(start(*p), QString());
            const KdigResult r = ask(*p, QStringLiteral("allowed.test"));
            // The public resolver's address, unlike the filtering resolver's 192.0.2.10.
            QCOMPARE(r.answers, QStringList{QStringLiteral("198.51.100.1")});
            QCoro::waitFor(p->stop(15));
        }
        auto p = provider(config(QStringLiteral("broken")));
        QCOMPARE(start(*p), QString());
        // The capture starts after the start, so it holds only what this query logs.
        LogCapture capture;
        const KdigResult r = ask(*p, QStringLiteral("allowed.test"));
        QCOMPARE(r.status, QStringLiteral("SERVFAIL"));
        QVERIFY(capture.contains(QStringLiteral("DNS resolution failed: Bad response: HTTP status 500")));
        QCoro::waitFor(p->stop(15));
    }

    // A name the filtering resolver never answers, asked each second while other names are
    // answered by it: the proxy does not say answers come from the fallback. The slow name's
    // asker gets the public answer, which the system's flush removes once the filtering
    // resolver answers again.
    void aSlowNameFlipsNothing()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // Counts every change the provider announces between filtering and fallback answers; none
        // may come.
        int said = 0;
        connect(p.get(), &DNSProxyProvider::answersFromFallbackChanged, this, [&said] { ++said; });
        std::vector<QCoro::Task<KdigResult>> slow;
        QStringList notFiltered;
        for (int i = 0; i < 20; ++i) {
            // Every even round starts a query under never.test with a 10-second timeout, ten in
            // all, kept in a list and collected after the loop.
            if (i % 2 == 0)
                slow.push_back(kdig(p->listenPort(), QStringLiteral("n%1.never.test").arg(i), QStringLiteral("A"), 10));
            const QString name = QStringLiteral("a%1.test").arg(i);
            const KdigResult r = ask(*p, name);
            // Each fast name must get the filtering resolver's answer; the others are recorded
            // with their status for the failure message.
            if (r.answers != QStringList{QStringLiteral("192.0.2.10")})
                notFiltered << name + u' ' + r.status + u' ' + r.answers.join(u',');
            // The rounds are half a second apart, so the slow queries overlap many filtered
            // answers over about ten seconds.
            QTest::qWait(500);
        }
        // Each slow name ends with the public resolver's answer, not a failure.
        for (auto& task : slow)
            QCOMPARE(QCoro::waitFor(std::move(task)).answers, QStringList{QStringLiteral("198.51.100.1")});
        QCOMPARE(notFiltered, QStringList());
        QCOMPARE(said, 0);
        // The public answers are flushed from the system's cache too, but not once for each.
        QVERIFY(m_flushes > 0);
        QVERIFY2(m_flushes <= 2, qPrintable(QStringLiteral("%1 flushes").arg(m_flushes)));
        QCoro::waitFor(p->stop(15));
    }

    // While the filtering resolver cannot be reached, the public resolver's answers are served
    // and cached; when it answers again they are gone, here and in the system's cache, before
    // the proxy says so, and a blocked name is refused again.
    void fallbackAnswersEndWithTheFallback()
    {
        // Nothing listens on this port yet, so the filtering resolver cannot be reached until the
        // test starts one there.
        const quint16 port = freeTcpPort();
        DNSProxyConfig c = config();
        c.settings.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(port);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(c);
        QCOMPARE(start(*p), QString());
        // Query id 1 is used only as a cache lookup key for the blocked name.
        const QByteArray blocked = dnstest::query(1, "www.blocked.test");
        QList<bool> said;
        bool unfilteredAtTheEnd = true;
        int flushesAtTheEnd = 0;
        // Records each announcement; when filtering comes back it takes a snapshot of the cache
        // and the flush count at that moment, so the checks below see the order of the clean-up
        // and the announcement.
        connect(p.get(), &DNSProxyProvider::answersFromFallbackChanged, this, [&](bool fallback) {
            said << fallback;
            if (!fallback) {
                unfilteredAtTheEnd = p->resolver()->cache().lookup(blocked).has_value();
                flushesAtTheEnd = m_flushes;
            }
        });

        // The blocked name is answered by the public resolver, and that answer is cached.
        QCOMPARE(ask(*p, QStringLiteral("www.blocked.test")).answers, QStringList{QStringLiteral("198.51.100.1")});
        QCOMPARE(said, QList<bool>{true});
        QVERIFY(p->resolver()->cache().lookup(blocked));

        Dnsdist filtering;
        // A filtering server now listens on the port the config names, so the next query that
        // tries it succeeds.
        QCOMPARE(filtering.start(proxytest::dohConfig(port, m_certs), port), QString());
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.10")});
        QTRY_COMPARE_WITH_TIMEOUT(said, (QList<bool>{true, false}), 20000);
        QVERIFY(!unfilteredAtTheEnd);
        // Exactly one system flush had run when the return to filtering was announced.
        QCOMPARE(flushesAtTheEnd, 1);
        // With the fallback answer gone, the filtering resolver blocks the name again.
        QCOMPARE(ask(*p, QStringLiteral("www.blocked.test")).answers, QStringList{QStringLiteral("0.0.0.0")});
        QCoro::waitFor(p->stop(15));
    }

    // A reply fits the asker's buffer, from the network and from the cache alike: 512 bytes
    // without EDNS, the advertised size with it; a longer one is cut to whole records, with TC
    // when an answer record had to go and without it when only additional records did.
    void repliesFitTheAskersBuffer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("options"); // kdig's
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("answers");
        QTest::addColumn<bool>("truncated");
        const QString big = QStringLiteral("big.test"), zone = QStringLiteral("w.test");
        // big.test has 60 A records, as the whole 1232-byte row shows; without EDNS 30 of them fit
        // in 512 bytes and with 700 bytes 41 do.
        QTest::newRow("no EDNS, answers cut") << big << "A" << QStringList{QStringLiteral("+noedns")} << 512 << 30 << true;
        QTest::newRow("EDNS 700, answers cut") << big << "A" << QStringList{QStringLiteral("+bufsize=700")} << 700 << 41 << true;
        QTest::newRow("EDNS 1232, whole") << big << "A" << QStringList{QStringLiteral("+bufsize=1232")} << 1232 << 60 << false;
        // The signed zone's name servers: 2 answers and 40 addresses of them, about 950 bytes.
        QTest::newRow("no EDNS, glue cut") << zone << "NS" << QStringList{QStringLiteral("+noedns")} << 512 << 2 << false;
        QTest::newRow("EDNS 700, glue cut") << zone << "NS" << QStringList{QStringLiteral("+bufsize=700")} << 700 << 2 << false;
    }
    void repliesFitTheAskersBuffer()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QStringList, options);
        QFETCH(int, limit);
        QFETCH(int, answers);
        QFETCH(bool, truncated);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // UDP alone, and the cut reply taken as it is rather than asked again over TCP.
        options << QStringLiteral("+notcp") << QStringLiteral("+ignore");
        // The first pass fills the cache from the network, the second is answered from it, and
        // both must meet the same limits.
        for (const char* from : {"network", "cache"}) {
            const KdigResult r = QCoro::waitFor(kdig(p->listenPort(), name, type, 5, QStringLiteral("127.0.0.1"), options));
            QVERIFY2(r.status == QStringLiteral("NOERROR"), qPrintable(from + (u'\n' + r.output)));
            QCOMPARE(r.answers.size(), answers);
            // The set size equals the list size, so no record was duplicated.
            QCOMPARE(QSet<QString>(r.answers.cbegin(), r.answers.cend()).size(), answers); // whole, distinct records
            QVERIFY2(r.flags.contains(QStringLiteral("tc")) == truncated, qPrintable(r.output));
            const auto received = QRegularExpression(QStringLiteral(";; Received (\\d+) B")).match(r.output);
            QVERIFY2(received.hasMatch(), qPrintable(r.output));
            // kdig's received byte count stays within the asker's limit.
            QVERIFY(received.captured(1).toInt() <= limit);
            if (type == QLatin1String("NS")) { // some of the 40 addresses kept, the rest left out
                const auto additional = QRegularExpression(QStringLiteral("ADDITIONAL: (\\d+)")).match(r.output);
                QVERIFY2(additional.captured(1).toInt() > 10 && additional.captured(1).toInt() < 40, qPrintable(r.output));
            }
            // Both passes leave one entry, so the cut reply did not add an entry of its own.
            QCOMPARE(p->resolver()->cache().size(), 1);
        }
        QCoro::waitFor(p->stop(15));
    }

    // Against a signed zone, each kind of asker after each other kind: RRSIG and NSEC records
    // exactly for DNSSEC (DO) askers, whoever filled the entry, and never a cut answer.
    void signedAnswersGoExactlyToDnssecAskers_data()
    {
        QTest::addColumn<QStringList>("filling"); // kdig options of the asker that fills the entries
        QTest::addColumn<QStringList>("asking");  // and of the one asking after it
        // Four kinds of asker, giving sixteen rows, each kind followed by every kind including
        // itself.
        const QList<std::pair<const char*, QStringList>> askers = {
            {"plain", {QStringLiteral("+noedns")}},
            {"EDNS", {QStringLiteral("+edns"), QStringLiteral("+nodnssec")}},
            {"DO", {QStringLiteral("+dnssec")}},
            {"DO CD", {QStringLiteral("+dnssec"), QStringLiteral("+cdflag")}},
        };
        for (const auto& [fillingName, filling] : askers) {
            for (const auto& [askingName, asking] : askers)
                QTest::addRow("%s, then %s", fillingName, askingName) << filling << asking;
        }
    }
    void signedAnswersGoExactlyToDnssecAskers()
    {
        QFETCH(QStringList, filling);
        QFETCH(QStringList, asking);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        const auto dnssec = [](const QStringList& options) { return options.contains(QStringLiteral("+dnssec")); };
        for (const QStringList& options : {filling, asking}) {
            // UDP only and no retry over TCP, so any cut reply would be seen as such.
            const QStringList udpOnly = options + QStringList{QStringLiteral("+notcp"), QStringLiteral("+ignore")};
            const KdigResult found = QCoro::waitFor(kdig(p->listenPort(), QStringLiteral("a7.w.test"), QStringLiteral("A"), 5, QStringLiteral("127.0.0.1"), udpOnly));
            QVERIFY2(found.status == QStringLiteral("NOERROR"), qPrintable(found.output));
            QCOMPARE(found.answers.value(0), QStringLiteral("192.0.2.7"));
            // A DO asker's answer section holds the A record and its RRSIG, so two records; any
            // other asker gets only the A record.
            QCOMPARE(found.answers.size(), dnssec(options) ? 2 : 1);
            QVERIFY2(found.output.contains(QStringLiteral("\tRRSIG\tA ")) == dnssec(options), qPrintable(found.output));
            QVERIFY2(!found.flags.contains(QStringLiteral("tc")), qPrintable(found.output));

            // A name missing from the signed zone: its proof of absence must reach only DO askers.
            const KdigResult missing = QCoro::waitFor(kdig(p->listenPort(), QStringLiteral("nx.w.test"), QStringLiteral("A"), 5, QStringLiteral("127.0.0.1"), udpOnly));
            QVERIFY2(missing.status == QStringLiteral("NXDOMAIN"), qPrintable(missing.output));
            QVERIFY2(missing.output.contains(QStringLiteral("\tNSEC\t")) == dnssec(options), qPrintable(missing.output));
            QVERIFY2(missing.output.contains(QStringLiteral("\tRRSIG\t")) == dnssec(options), qPrintable(missing.output));
            QVERIFY2(!missing.flags.contains(QStringLiteral("tc")), qPrintable(missing.output));
        }
        QCoro::waitFor(p->stop(15));
    }

    // A query of a later EDNS version is answered BADVERS by the proxy, before and after a plain
    // asker filled the cache, and is never kept.
    void laterEdnsVersionsAreAnsweredBadvers()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // Asks with EDNS version 1 plus extra options and checks the BADVERS reply the proxy
        // builds itself.
        const auto askVersion1 = [&](const QStringList& more) {
            const KdigResult r = QCoro::waitFor(kdig(p->listenPort(), QStringLiteral("allowed.test"), QStringLiteral("A"), 5, QStringLiteral("127.0.0.1"),
                                                     QStringList{QStringLiteral("+edns=1")} + more));
            QVERIFY2(r.status == QStringLiteral("BADVERS"), qPrintable(r.output));
            // The reply carries no answer, only the proxy's OPT record.
            QVERIFY2(r.output.contains(QStringLiteral("QUERY: 1; ANSWER: 0; AUTHORITY: 0; ADDITIONAL: 1")), qPrintable(r.output));
            const QString flags = more.contains(QStringLiteral("+dnssec")) ? QStringLiteral("do") : QString();
            // The proxy's OPT record says version 0 and 1232 bytes and echoes the asker's DO bit.
            QVERIFY2(r.output.contains(QStringLiteral(";; Version: 0; flags: %1; UDP size: 1232 B; ext-rcode: BADVERS").arg(flags)), qPrintable(r.output));
        };
        askVersion1({});
        // The BADVERS reply was not cached.
        QCOMPARE(p->resolver()->cache().size(), 0);
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.10")});
        // A plain asker fills the one entry for the name.
        QCOMPARE(p->resolver()->cache().size(), 1);
        askVersion1({});
        askVersion1({QStringLiteral("+dnssec")});
        // After two version-1 queries, one with DO, the cache still holds only the plain entry.
        QCOMPARE(p->resolver()->cache().size(), 1);
        QCoro::waitFor(p->stop(15));
    }

    void malformedDatagramsAreAnsweredHereAndNeverForwarded()
    {
        // A scripted DoH server that records the body of each request it gets, so the test can see
        // what was forwarded.
        proxytest::ScriptedDoH doh(m_certs);
        DNSProxyConfig c = config();
        c.settings.filteringResolverBaseURL = doh.base();
        c.settings.publicResolverURL = doh.base() + QStringLiteral("ok");
        c.settings.publicResolverIPURL = c.settings.publicResolverURL;
        // The client ID, like the public URL's suffix, is "ok".
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("ok"));
        auto p = provider(c);
        QCOMPARE(start(*p), QString());

        using namespace dnstest;
        // The one well-formed query; it is sent last and its answer must come from the network.
        const QByteArray valid = query(0x4242, "allowed.test");
        QByteArray manyQuestions = valid;
        manyQuestions[4] = manyQuestions[5] = char(0xFF); // the same question, said to be one of 65535
        const QByteArray question = valid.mid(12);
        const QByteArray formErr = header(0x4242, 0x81, 0x01, 0, 0);
        const QByteArray opt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}), dnssecOpt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});
        // Each datagram with the reply it must get: a value is compared byte for byte,
        // std::nullopt means no datagram comes back, and an empty array means an empty datagram
        // comes back.
        const QList<std::pair<QByteArray, std::optional<QByteArray>>> datagrams = {
            {manyQuestions, formErr},
            {valid + bytes({0}), formErr},
            {header(0x4242, 0x01, 0, 0, 0), formErr},
            {header(0x4242, 0x01, 0, 1, 0, 0, 2) + question + opt + dnssecOpt, formErr},   // two OPT records
            {header(0x4242, 0x21, 0, 1, 0) + question, header(0x4242, 0xA1, 0x04, 0, 0)}, // NOTIFY: not implemented
            // Opcode 15 from an EDNS asker: NOTIMP with the proxy's OPT record and the asker's DO bit.
            {header(0x4242, 0x79, 0, 1, 0, 0, 1) + question + dnssecOpt,
             header(0x4242, 0xF9, 0x04, 0, 0, 0, 1) + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0})},
            {reply(0x4242, "allowed.test", 300), std::nullopt},                             // a response: no answer
            {bytes({1, 2, 3, 4, 5}), QByteArray()},                                          // no header: the empty datagram
        };
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        // All datagrams go out first, in list order, then the valid query.
        for (const auto& [datagram, expected] : datagrams)
            client.writeDatagram(datagram, QHostAddress::LocalHost, p->listenPort());
        client.writeDatagram(valid, QHostAddress::LocalHost, p->listenPort());

        // The local answers come at once; the valid query's answer, from the network, comes last.
        QList<QByteArray> replies;
        // Drains every pending datagram and is done once the last one is the reply to the valid
        // query.
        const auto answered = [&] {
            while (client.hasPendingDatagrams())
                replies << client.receiveDatagram().data();
            return !replies.isEmpty() && dns::isReplyTo(replies.last(), valid);
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 20000);
        QList<QByteArray> expected;
        for (const auto& [datagram, reply] : datagrams) {
            if (reply)
                expected << *reply;
        }
        // Every reply but the last must equal the expected replies in send order, so local answers
        // arrive before the network answer and none is missing or extra.
        QCOMPARE(replies.mid(0, replies.size() - 1), expected);
        QCOMPARE(proxytest::firstAddress(replies.last()), bytes({192, 0, 2, 20}));
        // Only the valid query reached the resolver, and only its answer is cached.
        QCOMPARE(doh.bodies, QList<QByteArray>{dns::queryForKey(*dns::cacheKey(valid))});
        QCOMPARE(p->resolver()->cache().size(), 1);
        // The address the scripted server gave is now served from the cache.
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.20")});
        QCoro::waitFor(p->stop(15));
    }

    void flushesAreCoalesced()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        // The number of times the flush tool was started.
        int runs = 0;
        // Each run waits for this timer's timeout, so a run stays in progress until the test
        // starts the timer.
        QTimer done;
        done.setSingleShot(true);
        // Every other run of the tool fails.
        auto p = provider(config(), [&]() -> QCoro::Task<SystemToolResult> {
            ++runs;
            // Runs 1 and 3 succeed, run 2 fails with exit code 1.
            const int exitCode = runs % 2 == 0 ? 1 : 0;
            co_await qCoro(&done, &QTimer::timeout);
            co_return SystemToolResult{QStringLiteral("flush-tool --all"), true, exitCode, {}};
        });
        QCOMPARE(start(*p), QString());
        LogCapture capture;
        // A burst while the tool runs: one run now, one after it, none for the rest.
        for (int i = 0; i < 100; ++i)
            p->handleFlushRequest();
        // The first request starts a run at once; the other 99 arrive while it waits.
        QCOMPARE(runs, 1);
        // Ending run 1 lets a single follow-up run start, so the count becomes 2 and not 100.
        done.start(0);
        QTRY_COMPARE_WITH_TIMEOUT(runs, 2, 20000);
        // Ends run 2, the failing one.
        done.start(0);
        const QString flushed = QStringLiteral("Flushed the system DNS cache (flush-tool --all)");
        const QString failed = QStringLiteral("System DNS cache flush failed (flush-tool --all): exit code 1");
        QTRY_COMPARE_WITH_TIMEOUT(capture.messages().count(failed), 1, 20000);
        // Only run 1 has succeeded so far, so one success line.
        QCOMPARE(capture.messages().count(flushed), 1);
        // With no run in progress, a new request starts run 3 at once.
        p->handleFlushRequest();
        QCOMPARE(runs, 3);
        done.start(0);
        QTRY_COMPARE_WITH_TIMEOUT(capture.messages().count(flushed), 2, 20000);
        QCoro::waitFor(p->stop(15));
    }

    void passthroughNamesAreNeverCached()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // Asked twice, each time answered with the public resolver's address.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(ask(*p, QStringLiteral("api.backend.test")).answers, QStringList{QStringLiteral("198.51.100.1")});
        // Neither answer was kept in the cache.
        QCOMPARE(p->resolver()->cache().size(), 0);
        QCoro::waitFor(p->stop(15));
    }

    void flushNotificationEmptiesTheCache()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        LogCapture capture;
        QCOMPARE(start(*p), QString());
        ask(*p, QStringLiteral("allowed.test"));
        QCOMPARE(p->resolver()->cache().size(), 1);
        // The notification goes through the shared notify center, the path the provider registered
        // on at start.
        m_notify->postNotification(QString::fromLatin1(DNSProxyProvider::flushNotification));
        // The default flush hook counts the system flush the notification triggers.
        QTRY_COMPARE_WITH_TIMEOUT(m_flushes, 1, 20000);
        QCOMPARE(p->resolver()->cache().size(), 0);
        QVERIFY(capture.contains(QStringLiteral("Cache cleared (1 entries)")));
        QVERIFY(capture.contains(QStringLiteral("Flushed the system DNS cache (flush-tool)")));
        QVERIFY(capture.contains(QStringLiteral("Registered notification observer for DNS cache flush in ") + m_notify->directory()));

        // After the stop, the notification reaches nobody.
        QCoro::waitFor(p->stop(15));
        // Posted after the stop; with its observer gone the flush count must stay at 1.
        m_notify->postNotification(QString::fromLatin1(DNSProxyProvider::flushNotification));
        // Gives a late delivery 200 ms to show up before the count is checked.
        QTest::qWait(200);
        QCOMPARE(m_flushes, 1);
    }

    void flushCommandOverTheWebSocket()
    {
        // A TLS WebSocket server on the test certificates, standing in for the command channel.
        QWebSocketServer server(QStringLiteral("commands"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_certs.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        std::unique_ptr<QWebSocket> client;
        // Keeps the provider's connection once the server accepts it; the reset takes ownership of
        // the socket.
        connect(&server, &QWebSocketServer::newConnection, this, [&] { client.reset(server.nextPendingConnection()); });

        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        // A valid device ID is what lets the monitor start.
        m_shared->setString(QStringLiteral("device_id"), QString::fromLatin1(deviceUUID));
        DNSProxyConfig c = config();
        // The monitor is pointed at this server's port rather than the unused port config()
        // picked.
        c.settings.webSocketPort = server.serverPort();
        auto p = provider(c);
        LogCapture capture;
        QCOMPARE(start(*p), QString());
        ask(*p, QStringLiteral("allowed.test"));
        QCOMPARE(p->resolver()->cache().size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(client, 20000);
        // The provider names its device in this request header.
        QCOMPARE(client->request().rawHeader("X-Device-Id"), QByteArray(deviceUUID));
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("WS: Upgrade successful — WebSocket open")), 20000);
        // The flush command as a text message over the open channel.
        client->sendTextMessage(QStringLiteral("flush_dns"));
        QTRY_COMPARE_WITH_TIMEOUT(m_flushes, 1, 20000);
        // The command also emptied the proxy's cache.
        QCOMPARE(p->resolver()->cache().size(), 0);

        // A critical stop says goodbye on the channel before the report.
        QCoro::waitFor(p->stop(10));
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, 20000);
        // The provider closed the channel with the normal close code.
        QCOMPARE(client->closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(m_backend.bodies.size(), 1);
        // The report sent for stop reason 10 names config_removed.
        QCOMPARE(m_backend.bodies[0][QStringLiteral("stop_reason")].toString(), QStringLiteral("config_removed"));
    }

    void findsItsConfiguration_data()
    {
        QTest::addColumn<QByteArray>("consoleFile"); // plist text; empty: no file
        QTest::addColumn<QString>("startError");
        QTest::addColumn<QString>("logged");
        // A console file with both a client ID and a device ID.
        const QByteArray both = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>agh_client_id</key><string>client1</string>"
                                "<key>device_id</key><string>6F1C5A0E-1B2C-4D3E-8F40-000000000001</string></dict></plist>";
        // The client ID is an integer rather than a string, so it is logged as nil and no client
        // ID is found.
        const QByteArray numeric = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                   "<key>agh_client_id</key><integer>42</integer></dict></plist>";
        // A client ID with characters other than letters, digits, '-' or '_' must fail the start
        // with its own error.
        const QByteArray unsafeID = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                    "<key>agh_client_id</key><string>../other</string></dict></plist>";
        const QString noID = QString::fromLatin1(DNSProxyProvider::noClientIDError);
        QTest::newRow("console file") << both << QString() << QStringLiteral("Loaded config from user plist — clientID: ") + logTag(u"client1");
        QTest::newRow("numeric client id") << numeric << noID << QStringLiteral("Loaded config from user plist — clientID: nil");
        // "%1" stands for the console file path, filled in when the test checks the log.
        QTest::newRow("no file") << QByteArray() << noID << QStringLiteral("Failed to read config plist at %1");
        QTest::newRow("not a property list") << QByteArray("agh_client_id=client1") << noID << QStringLiteral("Failed to read config plist at %1");
        QTest::newRow("not a dictionary") << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>client1</string></plist>")
                                          << noID << QStringLiteral("Failed to read config plist at %1");
        QTest::newRow("unsafe client id") << unsafeID << QStringLiteral("The AGH client ID is not valid: it must be letters, digits, '-' or '_'.") << QString();
    }
    void findsItsConfiguration()
    {
        QFETCH(QByteArray, consoleFile);
        QFETCH(QString, startError);
        QFETCH(QString, logged);
        // Rows with empty text write no file, and init already removed any earlier one.
        if (!consoleFile.isEmpty()) {
            QDir().mkpath(QFileInfo(m_consoleFile).path());
            QFile f(m_consoleFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(consoleFile);
        }
        // Nothing is stored in m_shared here, so whatever the provider finds comes from the
        // console file.
        auto p = provider(config());
        LogCapture capture;
        QCOMPARE(start(*p), startError);
        QVERIFY(capture.contains(QStringLiteral("Reading config from: %1").arg(m_consoleFile)));
        if (!logged.isEmpty())
            QVERIFY2(capture.contains(logged.contains(u'%') ? logged.arg(m_consoleFile) : logged), qPrintable(capture.messages().join(u'\n')));
        if (startError.isEmpty()) {
            // On success the device ID was taken from the console file.
            QCOMPARE(p->cachedDeviceID(), QString::fromLatin1(deviceUUID));
            QVERIFY(p->wsMonitor() && p->wsMonitor()->isActive());
            QCoro::waitFor(p->stop(15));
        } else {
            // A failed start leaves no resolver and no listening port.
            QVERIFY(!p->resolver());
            QCOMPARE(p->listenPort(), 0);
        }
    }

    void noConsoleUser()
    {
        // An empty path makes the consoleUserConfig hook return no user.
        m_consoleFile.clear();
        auto p = provider(config());
        LogCapture capture;
        QCOMPARE(start(*p), QString::fromLatin1(DNSProxyProvider::noClientIDError));
        QVERIFY(capture.contains(QStringLiteral("Cannot determine console user")));
    }

    void refusesAConsoleFileReachedThroughALink_data()
    {
        QTest::addColumn<bool>("linkedFolder"); // else the file itself is the link
        QTest::newRow("file") << false;
        QTest::newRow("folder") << true;
    }
    void refusesAConsoleFileReachedThroughALink()
    {
        QFETCH(bool, linkedFolder);
        // The real settings file is written outside the home folder, and both folders are cleared
        // of anything an earlier row left.
        const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere"));
        QDir(elsewhere).removeRecursively();
        QDir(m_dir.filePath(QStringLiteral("home"))).removeRecursively();
        const QString target = elsewhere + QStringLiteral("/quelmo/group.com.quelmo.shared.plist");
        // The target holds a valid client ID, so a start that followed the link would succeed.
        SharedDefaults(target).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        QDir().mkpath(m_dir.filePath(QStringLiteral("home/.config")));
        // Either the quelmo folder under .config is a link to the folder elsewhere, or the file
        // itself is a link to the file elsewhere.
        if (linkedFolder) {
            QVERIFY(QFile::link(QFileInfo(target).path(), QFileInfo(m_consoleFile).path()));
        } else {
            QDir().mkpath(QFileInfo(m_consoleFile).path());
            QVERIFY(QFile::link(target, m_consoleFile));
        }
        auto p = provider(config());
        LogCapture capture;
        // Both kinds of link fail the start as if no file were readable.
        QCOMPARE(start(*p), QString::fromLatin1(DNSProxyProvider::noClientIDError));
        QVERIFY(capture.contains(QStringLiteral("Failed to read config plist at %1").arg(m_consoleFile)));
        // Removes the links so the next row and later tests build the home folder afresh.
        QDir(m_dir.filePath(QStringLiteral("home"))).removeRecursively();
    }

    void deviceIdMustBeAUuid_data()
    {
        QTest::addColumn<QString>("deviceID");
        // Every row must be refused, including those whose text begins with a valid UUID.
        QTest::newRow("not a UUID") << QStringLiteral("x\r\nX-Injected: 1");
        // Qt's own parser stops after the UUID and ignores what follows.
        QTest::newRow("UUID and a header") << QString::fromLatin1(deviceUUID) + QStringLiteral("\r\nX-Injected: 1");
        QTest::newRow("UUID and more") << QString::fromLatin1(deviceUUID) + QStringLiteral("0");
        QTest::newRow("braced") << QStringLiteral("{%1}").arg(QString::fromLatin1(deviceUUID));
    }
    void deviceIdMustBeAUuid()
    {
        QFETCH(QString, deviceID);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        m_shared->setString(QStringLiteral("device_id"), deviceID);
        auto p = provider(config());
        LogCapture capture;
        // A refused device ID does not fail the start; only the monitor stays off.
        QCOMPARE(start(*p), QString());
        QVERIFY(!p->wsMonitor());
        QVERIFY(capture.contains(QStringLiteral("WS: deviceID is not a UUID — monitor will NOT start")));
        QCoro::waitFor(p->stop(15));
    }

    void aStopDuringStartLeavesNothingRunning()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        m_shared->setString(QStringLiteral("device_id"), QString::fromLatin1(deviceUUID));
        auto p = provider(config());
        // Reads of the shared settings now block until a permit is released.
        m_holdSettings = true;
        // The start begins and stops at its first settings read.
        auto starting = p->start();
        // Stopped while it reads its settings (away from the event loop).
        auto stopping = p->stop(14);
        m_holdSettings = false;
        m_settingsRead.release(2); // the start's read and the stop's
        QCoro::waitFor(std::move(stopping));
        // The interrupted start returns an error rather than success.
        QVERIFY(!QCoro::waitFor(std::move(starting)).isEmpty());
        QVERIFY(!p->resolver());
        QVERIFY(!p->wsMonitor());
        QCOMPARE(p->listenPort(), 0);
        // Nothing observes the flush notification after the interrupted start, so no flush runs.
        m_notify->postNotification(QString::fromLatin1(DNSProxyProvider::flushNotification));
        QTest::qWait(200);
        QCOMPARE(m_flushes, 0);
    }

    // A start never waits for the network: it is over while the warm-up still waits on a
    // resolver that never answers, and queries are answered meanwhile.
    void aStartDoesNotWaitForTheWarmUp()
    {
        QTcpServer silent; // takes connections and never says a word
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        DNSProxyConfig c = config();
        // The public resolver is pointed at the silent server, so the warm-up of its connection
        // waits.
        c.settings.publicResolverURL = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(silent.serverPort());
        auto p = provider(c);
        LogCapture capture;
        QCOMPARE(start(*p), QString());
        // The start has returned while the warm-up has begun and not finished.
        QVERIFY(capture.contains(QStringLiteral("Warming up connections")));
        QVERIFY(!capture.contains(QStringLiteral("Warmup complete")));
        // The filtering resolver answers while the warm-up still waits.
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("192.0.2.10")});
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("Warmup complete")), 20000);
        QCoro::waitFor(p->stop(15));
    }

    void criticalStopsAreReported_data()
    {
        // The stop reason handed to stop().
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("deviceStillStored");
        QTest::addColumn<QString>("reported"); // empty: no report
        // Reasons 9 and 1 are reported while the device ID is stored; 15 and 14 send no report;
        // and 1 sends none once the device ID is gone.
        QTest::newRow("config disabled") << 9 << true << "config_disabled";
        QTest::newRow("user initiated") << 1 << true << "user_initiated";
        QTest::newRow("sleep") << 15 << true << QString();
        QTest::newRow("connection failed") << 14 << true << QString();
        QTest::newRow("device id removed") << 1 << false << QString();
    }
    void criticalStopsAreReported()
    {
        QFETCH(int, reason);
        QFETCH(bool, deviceStillStored);
        QFETCH(QString, reported);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        m_shared->setString(QStringLiteral("device_id"), QString::fromLatin1(deviceUUID));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        QVERIFY(p->wsMonitor()->isActive());
        // The device ID is removed after the start, so only the stop sees it missing.
        if (!deviceStillStored)
            m_shared->remove(QStringLiteral("device_id"));

        LogCapture capture;
        QCoro::waitFor(p->stop(reason));
        // Whatever the reason, the stop leaves the monitor inactive and the resolver gone.
        QVERIFY(!p->wsMonitor()->isActive());
        QVERIFY(!p->resolver());
        if (reported.isEmpty()) {
            QCOMPARE(m_backend.bodies.size(), 0);
            return;
        }
        QCOMPARE(m_backend.bodies.size(), 1);
        const QJsonObject body = m_backend.bodies[0];
        // QJsonObject keeps its keys sorted, so this checks that exactly these three fields were
        // sent.
        QCOMPARE(body.keys(), QStringList({QStringLiteral("device_id"), QStringLiteral("severity"), QStringLiteral("stop_reason")}));
        QCOMPARE(body[QStringLiteral("device_id")].toString(), QString::fromLatin1(deviceUUID));
        QCOMPARE(body[QStringLiteral("stop_reason")].toString(), reported);
        QCOMPARE(body[QStringLiteral("severity")].toString(), QStringLiteral("critical"));
        // The backend key from config() goes out as a bearer token.
        QCOMPARE(m_backend.authorizations[0], QByteArray("Bearer anon-key"));
        QVERIFY(capture.contains(QStringLiteral("Sending dying breath: reason=%1, severity=critical").arg(reported)));
        // The receiver's 500 is what the provider logs as the report's status.
        QVERIFY(capture.contains(QStringLiteral("Dying breath sent, status: 500")));
    }

    void followsThePathSleepAndWake()
    {
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        m_shared->setString(QStringLiteral("device_id"), QString::fromLatin1(deviceUUID));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        LogCapture capture;
        const auto eth = QStringList{QStringLiteral("eth0")};
        const auto pathLines = [&] { return networkLines(capture); };

        // A burst is evaluated once, with its last path.
        p->handlePathUpdate(false, {});
        p->handlePathUpdate(true, {QStringLiteral("wlan0")});
        p->handlePathUpdate(true, eth);
        QTRY_COMPARE_WITH_TIMEOUT(pathLines(), QStringList{QStringLiteral("Network restored")}, 20000);
        // The same path again adds no line within three debounce periods.
        p->handlePathUpdate(true, eth);
        QTest::qWait(150);
        QCOMPARE(pathLines().size(), 1);
        // An added interface is reported as a change of interface.
        p->handlePathUpdate(true, {QStringLiteral("eth0"), QStringLiteral("tun0")});
        QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), 2, 20000);
        QCOMPARE(pathLines().last(), QStringLiteral("Network interface changed"));

        p->handlePathUpdate(false, {});
        QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), 3, 20000);
        QCOMPARE(pathLines().last(), QStringLiteral("Network lost"));
        // Losing the network stops the monitor, drops its connection and invalidates the filtering
        // session.
        QVERIFY(!p->wsMonitor()->isActive());
        QVERIFY(!p->wsMonitor()->hasConnection());
        QVERIFY(p->resolver()->aghSession()->isInvalidated());
        p->handlePathUpdate(true, eth);
        QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), 4, 20000);
        QCOMPARE(pathLines().last(), QStringLiteral("Network restored"));
        // Restoring the network starts the monitor again and brings a valid filtering session.
        QVERIFY(p->wsMonitor()->isActive());
        QVERIFY(!p->resolver()->aghSession()->isInvalidated());

        QCoro::waitFor(p->sleep());
        QVERIFY(!p->wsMonitor()->isActive());
        // The session in use while asleep, checked right after the sleep.
        const HttpSession* asleep = p->resolver()->aghSession();
        QVERIFY(asleep->isInvalidated());
        // Asleep, queries skip the filtering resolver without trying it.
        p->resolver()->clearCache();
        // The answer is the public resolver's, so the filtering resolver was skipped.
        QCOMPARE(ask(*p, QStringLiteral("allowed.test")).answers, QStringList{QStringLiteral("198.51.100.1")});

        // wake() is called without awaiting, and the checks that follow hold at once.
        p->wake();
        QVERIFY(p->wsMonitor()->isActive());
        QVERIFY(!p->resolver()->aghSession()->isInvalidated());
        // After the wake the filtering session has an idle timeout of 3 seconds and a total
        // timeout of 8 seconds.
        QCOMPARE(p->resolver()->aghSession()->idleTimeout(), std::chrono::milliseconds(3000));
        QCOMPARE(p->resolver()->aghSession()->totalTimeout(), std::chrono::milliseconds(8000));
        QVERIFY(capture.contains(QStringLiteral("System going to sleep")));
        QVERIFY(capture.contains(QStringLiteral("System waking up")));
        // A warm-up runs again after the wake and completes.
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("Warmup complete")), 20000);
        QCoro::waitFor(p->stop(15));
    }

    // The routes to the resolvers' addresses are part of the path: a route to one of them that
    // moves (another device, gateway or source address) renews the sessions like a change of
    // interfaces, whatever else changes. Each row follows "Network restored" on eth0 with one
    // update on the same interfaces; a change of interfaces after it closes the row.
    void followsTheRoutesToItsResolvers_data()
    {
        using Route = PathMonitor::Route;
        QTest::addColumn<QList<Route>>("before");
        QTest::addColumn<QList<Route>>("after");
        QTest::addColumn<bool>("renewed");
        // A route is a destination, an interface, a gateway and a source address; here the route
        // to the resolvers' address over eth0.
        const Route lan{QStringLiteral("127.0.0.1"), QStringLiteral("eth0"), QStringLiteral("192.168.1.1"), QStringLiteral("192.168.1.20")};
        // A route to a destination other than the resolvers' address.
        const Route other{QStringLiteral("203.0.113.5"), QStringLiteral("eth0"), QStringLiteral("192.168.1.1"), QStringLiteral("192.168.1.20")};
        // The same destination through a tunnel with no gateway.
        const Route tunnel{QStringLiteral("127.0.0.1"), QStringLiteral("wg0"), {}, QStringLiteral("10.99.0.2")};
        Route gateway = lan;
        gateway.gateway = QStringLiteral("192.168.1.254");
        Route source = lan;
        source.source = QStringLiteral("192.168.1.21");
        QTest::newRow("into a tunnel") << QList{lan} << QList{tunnel} << true;
        QTest::newRow("another gateway") << QList{lan} << QList{gateway} << true;
        QTest::newRow("another source address") << QList{lan} << QList{source} << true;
        // Only the destination is left, with no interface, gateway or source.
        QTest::newRow("no route left") << QList{lan} << QList{Route{lan.destination, {}, {}, {}}} << true;
        // Rows where only the set of followed destinations changes must not renew the sessions.
        QTest::newRow("the same routes") << QList{lan, other} << QList{lan, other} << false;
        QTest::newRow("a destination newly followed") << QList{lan} << QList{lan, other} << false;
        QTest::newRow("a destination no longer followed") << QList{lan, other} << QList{lan} << false;
    }
    void followsTheRoutesToItsResolvers()
    {
        QFETCH(QList<PathMonitor::Route>, before);
        QFETCH(QList<PathMonitor::Route>, after);
        QFETCH(bool, renewed);
        m_shared->setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        auto p = provider(config());
        QCOMPARE(start(*p), QString());
        // Its resolvers are all at the address of the configured URLs.
        QCOMPARE(m_followed, QStringList{QStringLiteral("127.0.0.1")});
        LogCapture capture;
        const auto pathLines = [&] { return networkLines(capture); };
        const QStringList eth{QStringLiteral("eth0")};
        // The first update after the start gives "Network restored" with the starting routes.
        p->handlePathUpdate(true, eth, before);
        QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), 1, 20000);
        // A QPointer becomes null when its object is destroyed, so it shows whether a renewal
        // replaced the filtering session.
        const QPointer<HttpSession> filtering(p->resolver()->aghSession());
        p->handlePathUpdate(true, eth, after);
        // Three times the debounce, so the update is evaluated on its own.
        QTest::qWait(150);
        // A renewal adds its own line, which must appear before the row goes on.
        if (renewed)
            QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), 2, 20000);
        // Taken before the next update, which renews the sessions in every row.
        const bool renewedThen = !filtering;
        // Adding wg0 is a change of interfaces, which closes every row with its own line.
        p->handlePathUpdate(true, {QStringLiteral("eth0"), QStringLiteral("wg0")}, after);
        QStringList expected{QStringLiteral("Network restored")};
        if (renewed)
            expected << QStringLiteral("Network route changed");
        expected << QStringLiteral("Network interface changed");
        QTRY_COMPARE_WITH_TIMEOUT(pathLines().size(), expected.size(), 20000);
        QCOMPARE(pathLines(), expected);
        // The session was replaced exactly in the rows that expect a renewal.
        QCOMPARE(renewedThen, renewed);
        QCoro::waitFor(p->stop(15));
    }
};

// A test main with a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(ProviderTest)
#include "tst_provider.moc"
