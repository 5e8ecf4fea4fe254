// The resolver against a real DoH server (dnsdist): fallbacks, cache, passthrough.
#include "DNSMessage.h"
#include "DNSResolver.h"
#include "DnsPeers.h"
#include "DnsRecordReader.h"
#include "DnsTestMessages.h"
#include "ProxyTestPeers.h"
#include "HttpSession.h"
#include "Logger.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QScopeGuard>
#include <QTimer>
#include <QUdpSocket>

#include <csignal>

#include <vector>

using namespace quelmo;
using namespace quelmo::testing;
using proxytest::firstAddress;


class ResolverTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    proxytest::SignedZone m_zone;
    Dnsdist m_dnsdist;
    quint16 m_port = 0;
    QUdpSocket m_neverAnswers; // dnsdist's server for never.test: it never reads
    proxytest::LateServer m_late{std::chrono::seconds(5)}; // dnsdist's server for the client id "late"

    Settings settings(const QString& pub = QStringLiteral("public"), const QString& pubIP = QStringLiteral("publicip"))
    {
        Settings s = Settings::defaults();
        const QString base = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(m_port);
        s.filteringResolverBaseURL = base;
        s.publicResolverURL = base + pub;
        s.publicResolverIPURL = base + pubIP;
        s.passthroughDomains = {QStringLiteral("backend.test"), QStringLiteral("web.test")};
        return s;
    }

    std::shared_ptr<DNSResolver> resolver(const QString& clientID, const QString& pub = QStringLiteral("public"),
                                          const QString& pubIP = QStringLiteral("publicip"))
    {
        QString error;
        auto r = DNSResolver::create(settings(pub, pubIP), clientID, &error);
        if (!r)
            qWarning() << error;
        return r;
    }

    // A resolver whose filtering resolver is the scripted one, in `mode` (the client id).
    std::shared_ptr<DNSResolver> scriptedResolver(const proxytest::ScriptedDoH& doh, const QString& mode)
    {
        Settings s = settings();
        s.filteringResolverBaseURL = doh.base();
        QString error;
        return DNSResolver::create(s, mode, &error);
    }

    static DnsOutcome resolve(const std::shared_ptr<DNSResolver>& r, const QByteArray& query)
    {
        return QCoro::waitFor(DNSResolver::resolve(r, query));
    }

    // Each asker sends from a port of its own, its uid.
    static void askersByPort(DNSResolver& r)
    {
        r.setAskerLookup([](const UdpEndpoint& from) { return std::optional<uint>(from.port()); });
    }
    static UdpEndpoint sentBy(uint uid) { return UdpEndpoint::from(QHostAddress::LocalHost, quint16(uid)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs), QString());
        QVERIFY(HttpSession::addTrustedCaFile(m_certs.caFile));
        m_port = freeTcpPort();
        QCOMPARE(m_zone.start(), QString());
        QVERIFY(m_neverAnswers.bind(QHostAddress::LocalHost, 0));
        QCOMPARE(m_dnsdist.start(proxytest::dohConfig(m_port, m_certs, m_zone.port(), m_neverAnswers.localPort(), m_late.port()), m_port), QString());
    }

    void clientIdMustBeAPathSegment_data()
    {
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "client1" << true;
        QTest::newRow("dash and underscore") << "a-B_9" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("slash") << "../admin" << false;
        QTest::newRow("query") << "x?y=1" << false;
        QTest::newRow("space") << "a b" << false;
        QTest::newRow("non-ASCII") << QStringLiteral("caf\u00e9") << false;
    }
    void clientIdMustBeAPathSegment()
    {
        QFETCH(QString, clientID);
        QFETCH(bool, valid);
        QString error;
        const auto r = DNSResolver::create(settings(), clientID, &error);
        QCOMPARE(bool(r), valid);
        QCOMPARE(error.isEmpty(), valid);
        if (r)
            QCOMPARE(r->aghURL().path(), QStringLiteral("/dns-query/") + clientID);
    }

    void filteringResolverAnswersAndBlocks()
    {
        auto r = resolver(QStringLiteral("client1"));
        const DnsOutcome allowed = resolve(r, dnstest::query(0x1001, "allowed.test"));
        QVERIFY2(allowed.ok(), qPrintable(allowed.error));
        QCOMPARE(firstAddress(*allowed.reply), dnstest::bytes({192, 0, 2, 10}));
        const DnsOutcome blocked = resolve(r, dnstest::query(0x1002, "www.blocked.test"));
        QVERIFY(blocked.ok());
        QCOMPARE(firstAddress(*blocked.reply), dnstest::bytes({0, 0, 0, 0}));

        // The second ask is a cache hit carrying the new ID, even with the server gone.
        QCOMPARE(r->cache().size(), 2);
        r->shutDownFilteringSession();
        const DnsOutcome again = resolve(r, dnstest::query(0x2002, "allowed.test"));
        QVERIFY(again.ok());
        QCOMPARE(again.reply->first(2), dnstest::u16(0x2002));
        QCOMPARE(again.reply->mid(2), allowed.reply->mid(2));
    }

    // dnsdist speaks HTTP/2: queries out at the same time share one connection.
    void concurrentMissesShareOneConnection()
    {
        auto r = resolver(QStringLiteral("client2"));
        std::vector<QCoro::Task<DnsOutcome>> tasks;
        for (int i = 0; i < 30; ++i)
            tasks.push_back(DNSResolver::resolve(r, dnstest::query(quint16(0x3000 + i), "m" + QByteArray::number(i) + ".test")));
        for (auto& task : tasks) {
            const DnsOutcome outcome = QCoro::waitFor(std::move(task));
            QVERIFY2(outcome.ok(), qPrintable(outcome.error));
            QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({192, 0, 2, 10}));
        }
        QCOMPARE(r->cache().size(), 30);
        QCOMPARE(r->aghSession()->multiplexedConnectionCount(), 1);
    }

    void fallsBackAlongTheChain_data()
    {
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<QString>("pub");
        QTest::addColumn<QString>("pubIP");
        QTest::addColumn<QByteArray>("address"); // empty: resolution fails
        QTest::addColumn<QStringList>("logged");
        const QString aghFailed = QStringLiteral("AGH failed for allowed.test, falling back to Cloudflare: Bad response: HTTP status 500");
        const QString cfFailed = QStringLiteral("Cloudflare also failed for allowed.test, using IP fallback");
        QTest::newRow("filtering") << "client1" << "public" << "publicip" << dnstest::bytes({192, 0, 2, 10}) << QStringList();
        QTest::newRow("public by name") << "broken" << "public" << "publicip" << dnstest::bytes({198, 51, 100, 1}) << QStringList{aghFailed};
        QTest::newRow("public by address") << "broken" << "broken" << "publicip" << dnstest::bytes({198, 51, 100, 2}) << QStringList{aghFailed, cfFailed};
        QTest::newRow("all fail") << "broken" << "broken" << "broken" << QByteArray() << QStringList{aghFailed, cfFailed};
    }
    void fallsBackAlongTheChain()
    {
        QFETCH(QString, clientID);
        QFETCH(QString, pub);
        QFETCH(QString, pubIP);
        QFETCH(QByteArray, address);
        QFETCH(QStringList, logged);
        auto r = resolver(clientID, pub, pubIP);
        LogCapture capture;
        const DnsOutcome outcome = resolve(r, dnstest::query(7, "allowed.test"));
        QCOMPARE(outcome.ok(), !address.isEmpty());
        if (outcome.ok()) {
            QCOMPARE(firstAddress(*outcome.reply), address);
            QCOMPARE(r->cache().size(), 1); // public replies are cached under the same rules
        } else {
            QCOMPARE(outcome.error, QStringLiteral("Bad response: HTTP status 500"));
            QCOMPARE(r->cache().size(), 0);
        }
        QCOMPARE(capture.messages(), logged);
    }

    void passthroughGoesPublicFirstAndIsNeverCached()
    {
        auto r = resolver(QStringLiteral("client1"));
        LogCapture capture;
        for (const char* name : {"backend.test", "api.backend.test"}) {
            const DnsOutcome outcome = resolve(r, dnstest::query(1, name));
            QVERIFY(outcome.ok());
            QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({198, 51, 100, 1}));
        }
        QCOMPARE(r->cache().size(), 0);
        QVERIFY(capture.contains(QStringLiteral("DNS passthrough (Cloudflare): api.backend.test")));

        // Same letters without the dot: an ordinary name.
        const DnsOutcome other = resolve(r, dnstest::query(1, "notbackend.test"));
        QCOMPARE(firstAddress(*other.reply), dnstest::bytes({192, 0, 2, 10}));
        QCOMPARE(r->cache().size(), 1);

        // A passthrough name falls back to the filtering resolver, then the address form.
        auto broken = resolver(QStringLiteral("client1"), QStringLiteral("broken"));
        capture.clear();
        const DnsOutcome fallback = resolve(broken, dnstest::query(1, "backend.test"));
        QCOMPARE(firstAddress(*fallback.reply), dnstest::bytes({192, 0, 2, 10}));
        QVERIFY(capture.contains(QStringLiteral("Cloudflare failed for backend.test, falling back to AGH: Bad response: HTTP status 500")));
    }

    void onlyCacheableRepliesAreStored()
    {
        auto r = resolver(QStringLiteral("client1"));
        QVERIFY(resolve(r, dnstest::query(1, "gone.test")).ok());
        QCOMPARE(r->cache().size(), 1);
        const DnsOutcome refused = resolve(r, dnstest::query(1, "refused.test"));
        QVERIFY(refused.ok());
        QCOMPARE(dns::rcode(*refused.reply), 5);
        QCOMPARE(r->cache().size(), 1);

        // Not a well-formed query: it goes nowhere.
        auto broken = resolver(QStringLiteral("broken"));
        LogCapture capture;
        QCOMPARE(resolve(broken, dnstest::header(3, 1, 0, 0, 0)).error, QStringLiteral("Not a well-formed query"));
        QCOMPARE(capture.messages(), QStringList());

        // A name that tries to forge a log entry of its own stays on its line.
        resolve(broken, dnstest::query(4, "a\n<2>x.test"));
        QVERIFY(capture.messages().value(0).startsWith(QStringLiteral("AGH failed for a\\n<2>x.test, falling back to Cloudflare: ")));
    }

    void brokenRepliesAreNoAnswers_data()
    {
        QTest::addColumn<QString>("mode"); // of the scripted filtering resolver
        QTest::addColumn<QString>("error");
        QTest::newRow("cut off mid-body") << "cut" << QString();
        QTest::newRow("an answer to another question") << "other" << "Bad response: not a DNS reply to the query";
    }
    void brokenRepliesAreNoAnswers()
    {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        proxytest::ScriptedDoH doh(m_certs);
        auto r = scriptedResolver(doh, mode);
        LogCapture capture;
        const DnsOutcome outcome = resolve(r, dnstest::query(5, "allowed.test"));
        QCOMPARE(doh.bodies.size(), 1);
        // The public resolver answered instead, and its reply is what the cache keeps.
        QVERIFY(outcome.ok());
        QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({198, 51, 100, 1}));
        const QString failed = capture.messages().value(0);
        QVERIFY2(failed.startsWith(QStringLiteral("AGH failed for allowed.test, falling back to Cloudflare: ")), qPrintable(failed));
        if (!error.isEmpty())
            QVERIFY(failed.endsWith(error));
        QCOMPARE(firstAddress(r->cache().lookup(dnstest::query(6, "allowed.test"))->reply), dnstest::bytes({198, 51, 100, 1}));
    }

    // Every endpoint is asked the query of the key, the same for every asker of it: ID 0, RD, the
    // asker's CD, its question in lower case and the proxy's OPT record with the asker's DO. A
    // refresh asks just that again.
    void refreshAsksWhatTheMissAsked()
    {
        proxytest::ScriptedDoH doh(m_certs);
        auto r = scriptedResolver(doh, QStringLiteral("ok"));
        auto now = AnswerCache::Clock::now();
        r->cache().setClock([&now] { return now; });
        // A client's query with its own ID, spelling, flags (CD, no RD) and EDNS record (DO).
        const auto asked = [](int id) {
            return dnstest::header(id, 0x00, 0x10, 1, 0, 0, 1) + dnstest::name("AlLoWeD.test") + dnstest::u16(1) + dnstest::u16(1)
                + dnstest::bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});
        };
        QVERIFY(resolve(r, asked(77)).ok());
        const QByteArray upstream = dnstest::header(0, 0x01, 0x10, 1, 0, 0, 1) + dnstest::name("allowed.test") + dnstest::u16(1)
            + dnstest::u16(1) + dnstest::bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
        QCOMPARE(doh.bodies.value(0).toHex(' '), upstream.toHex(' '));

        // Past three quarters of its life: a hit, and one refresh however many hits come.
        now += std::chrono::seconds(226);
        for (int id = 78; id < 81; ++id)
            QCOMPARE(firstAddress(*resolve(r, asked(id)).reply), dnstest::bytes({192, 0, 2, 20}));
        QTRY_COMPARE_WITH_TIMEOUT(doh.bodies.size(), 2, 20000);
        QCOMPARE(doh.bodies[1].toHex(' '), upstream.toHex(' '));
        QTRY_VERIFY_WITH_TIMEOUT(!r->cache().lookup(asked(81))->refreshDue, 20000);
        QCOMPARE(doh.bodies.size(), 2);
    }

    // A DO asker's entry, refreshed in the background, is still the signed answer.
    void aSignedEntryStaysSignedWhenRefreshed()
    {
        auto r = resolver(QStringLiteral("client1"));
        auto now = AnswerCache::Clock::now();
        r->cache().setClock([&now] { return now; });
        const auto signatures = [](const QByteArray& reply) {
            int count = 0;
            for (const dnstest::ReadRecord& record : dnstest::readMessage(reply).records)
                count += record.section == 0 && record.type == 46;
            return count;
        };
        const QByteArray asked = dnstest::header(1, 0x01, 0, 1, 0, 0, 1) + dnstest::name("a7.w.test") + dnstest::u16(1)
            + dnstest::u16(1) + dnstest::bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
        const DnsOutcome first = resolve(r, asked);
        QVERIFY2(first.ok(), qPrintable(first.error));
        QCOMPARE(firstAddress(*first.reply), dnstest::bytes({192, 0, 2, 7}));
        QCOMPARE(signatures(*first.reply), 1);

        // The zone's TTL is 60: due after 45 s.
        now += std::chrono::seconds(46);
        QCOMPARE(signatures(*resolve(r, asked).reply), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!r->cache().lookup(asked)->refreshDue, 20000);
        QCOMPARE(signatures(r->cache().lookup(asked)->reply), 1);
        QCOMPARE(r->cache().size(), 1);
    }

    void queriesInFlightAreBounded()
    {
        proxytest::ScriptedDoH doh(m_certs);
        auto r = scriptedResolver(doh, QStringLiteral("hang"));
        r->setMaxInFlight(2);
        auto a = DNSResolver::resolve(r, dnstest::query(1, "a.test"));
        auto b = DNSResolver::resolve(r, dnstest::query(2, "b.test"));
        QCOMPARE(r->inFlight(), 2);
        // The third fails at once, asking no one.
        QCOMPARE(resolve(r, dnstest::query(3, "c.test")).error, QStringLiteral("Too many queries in flight"));
        QTRY_COMPARE_WITH_TIMEOUT(doh.bodies.size(), 2, 20000);

        // Once the filtering session gives up, the two go on to the public resolver and free their places.
        r->shutDownFilteringSession();
        QVERIFY(QCoro::waitFor(std::move(a)).ok());
        QVERIFY(QCoro::waitFor(std::move(b)).ok());
        QCOMPARE(r->inFlight(), 0);
        QVERIFY(resolve(r, dnstest::query(4, "c.test")).ok());
    }

    // An unfiltered answer still on its way when the filtering resolver answers again reaches
    // no one: the query is asked of the filtering resolver instead, and fails when that does.
    void aLateFallbackAnswerIsNotKept_data()
    {
        QTest::addColumn<bool>("filteringStaysUp");
        QTest::newRow("filtering answers") << true;
        QTest::newRow("filtering gone again") << false;
    }
    void aLateFallbackAnswerIsNotKept()
    {
        QFETCH(bool, filteringStaysUp);
        proxytest::ScriptedDoH publicDoH(m_certs);
        Settings s = settings();
        const quint16 port = freeTcpPort();
        s.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(port);
        s.publicResolverURL = publicDoH.base() + QStringLiteral("held");
        QString error;
        auto r = DNSResolver::create(s, QStringLiteral("client1"), &error);
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);

        // The filtering resolver is down: the query waits on the public resolver.
        const QByteArray blocked = dnstest::query(1, "www.blocked.test");
        auto late = DNSResolver::resolve(r, blocked);
        QTRY_COMPARE_WITH_TIMEOUT(publicDoH.bodies.size(), 1, 20000);
        QCOMPARE(changes.size(), 1);
        QVERIFY(!r->filteringResolverAnswers());

        Dnsdist filtering;
        QCOMPARE(filtering.start(proxytest::dohConfig(port, m_certs), port), QString());
        QVERIFY(resolve(r, dnstest::query(2, "allowed.test")).ok());
        QVERIFY(r->filteringResolverAnswers());
        if (!filteringStaysUp)
            filtering.stop();

        publicDoH.release();
        const DnsOutcome outcome = QCoro::waitFor(std::move(late));
        QCOMPARE(publicDoH.bodies.size(), 1);
        if (filteringStaysUp) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.error));
            QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({0, 0, 0, 0}));
            QCOMPARE(firstAddress(r->cache().lookup(blocked)->reply), dnstest::bytes({0, 0, 0, 0}));
            QVERIFY(r->filteringResolverAnswers());
        } else {
            // The asker gets SERVFAIL; nothing unfiltered is kept. The filtering resolver failing
            // this one query again says nothing new: it stays answering until a query that goes
            // to it first fails.
            QVERIFY(!outcome.ok());
            QVERIFY(!r->cache().lookup(blocked));
            QVERIFY(r->filteringResolverAnswers());
        }
        QCOMPARE(changes.size(), 2);
    }

    // The state names why the filtering resolver cannot be reached; its queries still get the
    // public resolver's answer.
    void theFallbackStateSaysWhy_data()
    {
        QTest::addColumn<QString>("server"); // "refused": nothing listens; "untrusted": a certificate of another CA
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused") << "refused" << "client1" << "the filtering resolver refuses connections";
        QTest::newRow("not trusted") << "untrusted" << "client1" << "the filtering resolver's certificate is not trusted";
        QTest::newRow("HTTP errors") << "" << "broken" << "the filtering resolver fails (HTTP 500)";
    }
    void theFallbackStateSaysWhy()
    {
        QFETCH(QString, server);
        QFETCH(QString, clientID);
        QFETCH(QString, reason);
        Settings s = settings();
        QTemporaryDir otherDir;
        TestCertificates other;
        Dnsdist untrusted;
        if (server == QLatin1String("refused")) {
            s.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(freeTcpPort());
        } else if (server == QLatin1String("untrusted")) {
            QCOMPARE(TestCertificates::make(otherDir.path(), &other), QString());
            const quint16 port = freeTcpPort();
            QCOMPARE(untrusted.start(proxytest::dohConfig(port, other), port), QString());
            s.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(port);
        }
        QString error;
        auto r = DNSResolver::create(s, clientID, &error);
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);
        const DnsOutcome outcome = resolve(r, dnstest::query(1, "allowed.test"));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error));
        QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({198, 51, 100, 1}));
        // An error status is said once the health question meets it too.
        QTRY_VERIFY_WITH_TIMEOUT(!r->filteringResolverAnswers(), 20000);
        QCOMPARE(r->fallbackReason(), reason);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().at(1).toString(), reason);
    }

    // Whatever the transport says, when the filtering resolver does not answer DNS the state says
    // so, with why: of two names asked one after the other, only the first may be answered by the
    // public resolver before the state says so. A resolver that answered before the fault is
    // turned by the fault as well.
    void theStateSaysWhereAnswersComeFrom_data()
    {
        QTest::addColumn<QString>("clientID"); // of dnsdist (HTTP/2), or empty
        QTest::addColumn<QByteArray>("mode");  // of the scripted server (HTTP/1.1), or "stop" (dnsdist's process), after it answered once
        QTest::addColumn<QStringList>("reasons"); // any of them
        const QStringList mute{FilteringHealth::doesNotAnswer()};
        const QStringList failing{QStringLiteral("the filtering resolver fails (HTTP 500)")};
        QTest::newRow("HTTP/2, PING answered, DNS never") << "mute" << QByteArray() << mute;
        QTest::newRow("HTTP/2, every answer in 5 s") << "late" << QByteArray() << QStringList{FilteringHealth::answersTooSlowly()};
        QTest::newRow("HTTP/2, HTTP 500 from the start") << "broken" << QByteArray() << failing;
        // Stopped, its kernel still takes connections: whether the PING or the health question
        // meets the silence first is the machine's timing.
        QTest::newRow("HTTP/2, server stopped") << "client1" << QByteArray("stop")
                                                << QStringList{FilteringHealth::doesNotAnswer(),
                                                               QStringLiteral("the connection to the filtering resolver fell silent")};
        QTest::newRow("HTTP/1.1 falls silent") << QString() << QByteArray("hang") << mute;
        QTest::newRow("HTTP/1.1 turns to HTTP 500") << QString() << QByteArray("fail") << failing;
    }
    void theStateSaysWhereAnswersComeFrom()
    {
        QFETCH(QString, clientID);
        QFETCH(QByteArray, mode);
        QFETCH(QStringList, reasons);
        proxytest::ScriptedDoH doh(m_certs);
        Dnsdist own;
        std::shared_ptr<DNSResolver> r;
        if (mode == "stop") {
            const quint16 port = freeTcpPort();
            QCOMPARE(own.start(proxytest::dohConfig(port, m_certs), port), QString());
            Settings s = settings();
            s.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(port);
            QString error;
            r = DNSResolver::create(s, clientID, &error);
            QVERIFY(resolve(r, dnstest::query(1, "before.test")).ok());
            QCOMPARE(::kill(pid_t(own.processId()), SIGSTOP), 0);
            // The signal takes effect on its own time: a query sent before would still be answered.
            const auto stopped = [pid = own.processId()] {
                QFile status(QStringLiteral("/proc/%1/status").arg(pid));
                return status.open(QIODevice::ReadOnly) && status.readAll().contains("State:\tT");
            };
            QTRY_VERIFY_WITH_TIMEOUT(stopped(), 10000);
        } else if (clientID.isEmpty()) {
            r = scriptedResolver(doh, QStringLiteral("ok"));
            QCOMPARE(firstAddress(*resolve(r, dnstest::query(1, "before.test")).reply), dnstest::bytes({192, 0, 2, 20}));
            doh.switchTo(mode);
        } else {
            r = resolver(clientID);
        }
        const auto resume = qScopeGuard([&own] {
            if (own.isRunning())
                ::kill(pid_t(own.processId()), SIGCONT);
        });
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);
        QElapsedTimer clock;
        clock.start();
        qint64 saidAt = -1;
        connect(r.get(), &DNSResolver::filteringResolverAnswersChanged, this, [&](bool answers) {
            if (!answers && saidAt < 0)
                saidAt = clock.elapsed();
        });
        const DnsOutcome first = resolve(r, dnstest::query(2, "www.blocked.test"));
        QVERIFY2(first.ok(), qPrintable(first.error));
        QCOMPARE(firstAddress(*first.reply), dnstest::bytes({198, 51, 100, 1}));
        const qint64 firstAt = clock.elapsed();
        const DnsOutcome second = resolve(r, dnstest::query(3, "second.blocked.test"));
        QVERIFY2(second.ok(), qPrintable(second.error));
        QCOMPARE(firstAddress(*second.reply), dnstest::bytes({198, 51, 100, 1}));
        QVERIFY(!r->filteringResolverAnswers());
        QVERIFY(!changes.isEmpty());
        QTRY_VERIFY2_WITH_TIMEOUT(reasons.contains(r->fallbackReason()), qPrintable(r->fallbackReason()), 20000);
        qInfo("first answered by the public resolver after %lld ms, the state said so %lld ms later, the second was "
              "answered %lld ms after the first; %s",
              firstAt, saidAt - firstAt, clock.elapsed() - firstAt, qPrintable(r->fallbackReason()));
        for (const QList<QVariant>& change : changes)
            QCOMPARE(change.at(0).toBool(), false);
    }

    // Names asked every half second of a resolver that answers no DNS: those that fail while its
    // health question is out wait for the verdict, so only the first is answered by the public
    // resolver while the state still says it answers.
    void namesFailingMeanwhileWaitForTheVerdict_data()
    {
        QTest::addColumn<bool>("http2");
        QTest::newRow("HTTP/2") << true;
        QTest::newRow("HTTP/1.1") << false;
    }
    void namesFailingMeanwhileWaitForTheVerdict()
    {
        QFETCH(bool, http2);
        proxytest::ScriptedDoH doh(m_certs);
        auto r = http2 ? resolver(QStringLiteral("mute")) : scriptedResolver(doh, QStringLiteral("hang"));
        // Each answer's address, and whether the state said the filtering resolver answers as it came.
        QList<std::pair<QByteArray, bool>> answered;
        const auto watched = [](std::shared_ptr<DNSResolver> r, QByteArray query, QList<std::pair<QByteArray, bool>>* answered) -> QCoro::Task<> {
            const DnsOutcome outcome = co_await DNSResolver::resolve(r, query);
            answered->append({outcome.ok() ? firstAddress(*outcome.reply) : QByteArray(), r->filteringResolverAnswers()});
        };
        std::vector<QCoro::Task<>> asked;
        for (int i = 0; i < 4; ++i) {
            asked.push_back(watched(r, dnstest::query(quint16(i), "m" + QByteArray::number(i) + ".blocked.test"), &answered));
            QTest::qWait(500);
        }
        for (auto& task : asked)
            QCoro::waitFor(std::move(task));
        QCOMPARE(answered.size(), 4);
        int underAnswers = 0;
        for (const auto& [address, answers] : answered) {
            QCOMPARE(address, dnstest::bytes({198, 51, 100, 1}));
            underAnswers += answers;
        }
        QVERIFY2(underAnswers <= 1, qPrintable(QString::number(underAnswers)));
        QCOMPARE(r->fallbackReason(), FilteringHealth::doesNotAnswer());
    }

    // Once the filtering resolver answers again, nothing the public resolver answered for an
    // ordinary name is served from the cache, whether or not the state had said fallback: a
    // name asked again gets the filtering resolver's answer.
    void nothingUnfilteredOutlivesTheEpisode_data()
    {
        QTest::addColumn<bool>("stateTurns");
        QTest::newRow("one name failed, the state stayed") << false;
        QTest::newRow("the resolver fell silent") << true;
    }
    void nothingUnfilteredOutlivesTheEpisode()
    {
        QFETCH(bool, stateTurns);
        proxytest::ScriptedDoH doh(m_certs);
        auto r = stateTurns ? scriptedResolver(doh, QStringLiteral("ok")) : resolver(QStringLiteral("client1"));
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);
        QSignalSpy dropped(r.get(), &DNSResolver::unfilteredAnswersDropped);
        const QByteArray name = stateTurns ? "www.blocked.test" : "x.never.test";
        if (stateTurns)
            doh.switchTo("hang");
        QCOMPARE(firstAddress(*resolve(r, dnstest::query(1, name)).reply), dnstest::bytes({198, 51, 100, 1}));
        QVERIFY(r->cache().lookup(dnstest::query(2, name)));
        if (stateTurns) {
            QTRY_VERIFY_WITH_TIMEOUT(!r->filteringResolverAnswers(), 20000);
            doh.switchTo("ok");
        }
        QVERIFY(resolve(r, dnstest::query(3, "answered.test")).ok());
        QVERIFY(r->filteringResolverAnswers());
        QVERIFY(!r->cache().lookup(dnstest::query(4, name)));
        QCOMPARE(changes.size(), stateTurns ? 2 : 0);
        QCOMPARE(dropped.size(), stateTurns ? 0 : 1);
        if (stateTurns)
            QCOMPARE(firstAddress(*resolve(r, dnstest::query(5, name)).reply), dnstest::bytes({192, 0, 2, 20}));
    }

    // A name the filtering resolver never answers, asked every second while other names are
    // answered: it is that name's matter, not a lost resolver. The name's asker gets the public
    // resolver's answer, as for any failed filtering request.
    // More queries out than the connection has streams (dnsdist allows 100), none ever answered:
    // the health question raised when the first time out waits behind the rest for a stream. Its
    // wait runs from when it goes out, so a resolver that answers it is said to be neither mute
    // nor slow.
    void theHealthQuestionWaitsFromItsTurn()
    {
        auto r = resolver(QStringLiteral("client1"));
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);
        std::vector<QCoro::Task<DnsOutcome>> held;
        for (int i = 0; i < 240; ++i)
            held.push_back(DNSResolver::resolve(r, dnstest::query(quint16(i), "w" + QByteArray::number(i) + ".never.test")));
        for (auto& task : held)
            QCoro::waitFor(std::move(task));
        QVERIFY2(changes.isEmpty(), qPrintable(r->fallbackReason()));
        QVERIFY(r->filteringResolverAnswers());
    }

    void aSlowNameIsNotALostResolver()
    {
        auto r = resolver(QStringLiteral("client1"));
        QSignalSpy changes(r.get(), &DNSResolver::filteringResolverAnswersChanged);
        std::vector<QCoro::Task<DnsOutcome>> slow;
        int filtered = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 60; ++i) {
            if (i % 4 == 0) {
                const QByteArray name = "n" + QByteArray::number(i) + ".never.test";
                slow.push_back(DNSResolver::resolve(r, dnstest::query(quint16(i), name)));
            }
            const QByteArray name = "a" + QByteArray::number(i) + ".test";
            const DnsOutcome answered = resolve(r, dnstest::query(quint16(1000 + i), name));
            QVERIFY2(answered.ok(), qPrintable(answered.error));
            filtered += firstAddress(*answered.reply) == dnstest::bytes({192, 0, 2, 10});
            QTest::qWait(int(std::max<qint64>(0, 250 * (i + 1) - clock.elapsed())));
        }
        QCOMPARE(filtered, 60);
        for (auto& task : slow) {
            const DnsOutcome outcome = QCoro::waitFor(std::move(task));
            QVERIFY2(outcome.ok(), qPrintable(outcome.error));
            QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({198, 51, 100, 1}));
        }
        QCOMPARE(changes.size(), 0);
        QVERIFY(r->filteringResolverAnswers());
    }

    // With every slot held by one asker's never-answered names, that asker's next query is
    // refused at once, said once; another asker's query takes one of its slots and is answered
    // by the filtering resolver.
    void noAskerTakesTheOthersSlots()
    {
        auto r = resolver(QStringLiteral("client1"));
        r->setMaxInFlight(4);
        askersByPort(*r);
        const UdpEndpoint nobody = sentBy(65534);
        const UdpEndpoint other = sentBy(1000);
        std::vector<QCoro::Task<DnsOutcome>> held;
        for (int i = 0; i < 4; ++i)
            held.push_back(DNSResolver::resolve(r, dnstest::query(quint16(i), "h" + QByteArray::number(i) + ".never.test"), &nobody));
        QCOMPARE(r->inFlight(), 4);
        LogCapture capture;
        for (int i = 0; i < 10; ++i) {
            const DnsOutcome refused =
                QCoro::waitFor(DNSResolver::resolve(r, dnstest::query(quint16(10 + i), "r" + QByteArray::number(i) + ".never.test"), &nobody));
            QVERIFY(!refused.ok());
            QVERIFY(refused.refused);
        }
        // From the filtering resolver: not the public resolver's answer after a time-out.
        const DnsOutcome answered = QCoro::waitFor(DNSResolver::resolve(r, dnstest::query(99, "fresh.test"), &other));
        QVERIFY2(answered.ok(), qPrintable(answered.error));
        QCOMPARE(firstAddress(*answered.reply), dnstest::bytes({192, 0, 2, 10}));
        QCOMPARE(capture.messages().filter(QStringLiteral("Too many DNS queries in flight")).size(), 1);
        // The query whose slot was taken ends with the request it had out, unanswered.
        int takenOver = 0;
        for (auto& task : held)
            takenOver += QCoro::waitFor(std::move(task)).refused;
        QCOMPARE(takenOver, 1);
    }

    // A query that has outlived a stub's wait has lost its asker: when the slots are full, a newer
    // query takes its slot, even one of the same asker.
    void aQueryPastAStubsWaitGivesItsSlotUp()
    {
        proxytest::ScriptedDoH doh(m_certs);
        Settings s = settings();
        s.filteringResolverBaseURL = doh.base();
        s.publicResolverURL = doh.base() + QStringLiteral("hang");
        s.publicResolverIPURL = doh.base() + QStringLiteral("hang");
        QString error;
        auto r = DNSResolver::create(s, QStringLiteral("hang"), &error);
        r->setMaxInFlight(1);
        askersByPort(*r);
        const UdpEndpoint asker = sentBy(1000);
        auto old = DNSResolver::resolve(r, dnstest::query(1, "old.test"), &asker);
        QCOMPARE(resolve(r, dnstest::query(2, "early.test")).refused, true);
        QTest::qWait(int(DNSResolver::stubWait.count()) + 200);
        auto newer = DNSResolver::resolve(r, dnstest::query(3, "newer.test"), &asker);
        QCOMPARE(r->inFlight(), 1);
        // The old one goes no further than the request it had out.
        const DnsOutcome outcome = QCoro::waitFor(std::move(old));
        QVERIFY(outcome.refused);
        QCOMPARE(outcome.error, QStringLiteral("A newer query took its place"));
    }

    // A question is answered for everyone who asked it: when a third asker takes a slot of the
    // one holding the most, the question another asker joined goes on, and a question nobody
    // else asked gives its slot up instead.
    void aJoinedQuestionOutlivesATakingOfItsSlot()
    {
        proxytest::ScriptedDoH doh(m_certs);
        auto r = scriptedResolver(doh, QStringLiteral("held"));
        r->setMaxInFlight(4);
        askersByPort(*r);
        const UdpEndpoint nobody = sentBy(65534);
        const UdpEndpoint user = sentBy(1000);
        const UdpEndpoint another = sentBy(1001);
        auto first = DNSResolver::resolve(r, dnstest::query(1, "same.test"), &nobody);
        auto joiner = DNSResolver::resolve(r, dnstest::query(2, "same.test"), &user);
        std::vector<QCoro::Task<DnsOutcome>> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(DNSResolver::resolve(r, dnstest::query(quint16(10 + i), "o" + QByteArray::number(i) + ".test"), &nobody));
        auto third = DNSResolver::resolve(r, dnstest::query(3, "third.test"), &another);
        QCOMPARE(r->inFlight(), 4);
        QTimer releasing;
        connect(&releasing, &QTimer::timeout, [&doh] { doh.release(); });
        releasing.start(50);
        const DnsOutcome joined = QCoro::waitFor(std::move(joiner));
        QVERIFY2(joined.ok(), qPrintable(joined.error));
        QCOMPARE(joined.reply->left(2), dnstest::u16(2));
        QVERIFY(QCoro::waitFor(std::move(first)).ok());
        QVERIFY(QCoro::waitFor(std::move(third)).ok());
        QStringList ended;
        for (auto& task : others) {
            const DnsOutcome outcome = QCoro::waitFor(std::move(task));
            if (!outcome.ok())
                ended << outcome.error;
        }
        QCOMPARE(ended, QStringList{QStringLiteral("A newer query took its place")});
    }

    // Identical questions in flight share one request; each asker gets the reply with its own id.
    void identicalQuestionsShareOneRequest()
    {
        proxytest::ScriptedDoH doh(m_certs);
        auto r = scriptedResolver(doh, QStringLiteral("held"));
        auto first = DNSResolver::resolve(r, dnstest::query(1, "same.test"));
        auto second = DNSResolver::resolve(r, dnstest::query(2, "same.test"));
        QTRY_COMPARE_WITH_TIMEOUT(doh.bodies.size(), 1, 20000);
        QCOMPARE(r->inFlight(), 1);
        doh.release();
        const DnsOutcome a = QCoro::waitFor(std::move(first));
        const DnsOutcome b = QCoro::waitFor(std::move(second));
        QVERIFY(a.ok() && b.ok());
        QCOMPARE(a.reply->left(2), dnstest::u16(1));
        QCOMPARE(b.reply->left(2), dnstest::u16(2));
        QCOMPARE(doh.bodies.size(), 1);
    }

    void flushDuringAQueryKeepsTheCacheEmpty()
    {
        auto r = resolver(QStringLiteral("client1"));
        auto task = DNSResolver::resolve(r, dnstest::query(1, "allowed.test"));
        r->clearCache();
        QVERIFY(QCoro::waitFor(std::move(task)).ok());
        QCOMPARE(r->cache().size(), 0);
    }

    void shutDownSessionFailsAtOnceAndRenewalRestores()
    {
        auto r = resolver(QStringLiteral("client1"));
        r->shutDownFilteringSession();
        LogCapture capture;
        const DnsOutcome outcome = resolve(r, dnstest::query(1, "allowed.test"));
        QCOMPARE(firstAddress(*outcome.reply), dnstest::bytes({198, 51, 100, 1}));
        r->renewFilteringSession();
        QCOMPARE(r->aghSession()->idleTimeout(), std::chrono::milliseconds(3000));
        QCOMPARE(r->aghSession()->totalTimeout(), std::chrono::milliseconds(8000));
        r->clearCache();
        QCOMPARE(firstAddress(*resolve(r, dnstest::query(1, "allowed.test")).reply), dnstest::bytes({192, 0, 2, 10}));
    }

    void dueHitsAreRefreshedFromTheFilteringResolver()
    {
        auto r = resolver(QStringLiteral("client1"));
        auto now = AnswerCache::Clock::now();
        r->cache().setClock([&now] { return now; });
        const QByteArray stored = *resolve(r, dnstest::query(1, "allowed.test")).reply;

        // Past three quarters of the 300 s lifetime: answered from the cache at once, and
        // fetched again in the background, which starts the entry's life anew.
        now += std::chrono::seconds(226);
        const DnsOutcome due = resolve(r, dnstest::query(2, "allowed.test"));
        QCOMPARE(due.reply->mid(2), stored.mid(2));
        QTRY_VERIFY_WITH_TIMEOUT(!r->cache().lookup(dnstest::query(3, "allowed.test"))->refreshDue, 20000);
        now += std::chrono::seconds(200);
        QVERIFY(r->cache().lookup(dnstest::query(4, "allowed.test")).has_value());
    }

    void warmUpIgnoresFailures()
    {
        Settings s = settings();
        s.filteringResolverBaseURL = QStringLiteral("https://127.0.0.1:%1/dns-query/").arg(freeTcpPort());
        s.publicResolverURL = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(freeTcpPort());
        QString error;
        auto r = DNSResolver::create(s, QStringLiteral("client1"), &error);
        LogCapture capture;
        QCoro::waitFor(r->warmUpConnections());
        QCOMPARE(capture.messages(), QStringList({QStringLiteral("Warming up connections"), QStringLiteral("Warmup complete")}));
    }
};

QTEST_GUILESS_MAIN(ResolverTest)
#include "tst_resolver.moc"
