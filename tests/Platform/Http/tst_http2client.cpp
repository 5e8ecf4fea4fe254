// The multiplexed transport of HttpSession against scripted HTTP/2 servers over real TLS.
#include "DnsPeers.h"
#include "HttpSession.h"
#include "ReceivedRequest.h"
#include "ScriptedHttp2Server.h"
#include "WriteBatch.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <private/qsslconfiguration_p.h>

#include <optional>
#include <vector>

#include <sched.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(quelmo::HttpFailure)

class Http2ClientTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    // Stands for the system's roots: OpenSSL's default CA file, as SSL_CERT_FILE names it.
    QTemporaryDir m_systemDir;
    TestCertificates m_systemCerts;

    static std::unique_ptr<HttpSession> session(std::chrono::milliseconds idle = 5s, std::chrono::milliseconds total = 10s)
    {
        auto s = std::make_unique<HttpSession>(idle, total);
        s->setMultiplexed(true);
        return s;
    }

    // A request as the DNS proxy routes it: to the address, checked and named as "localhost".
    static QNetworkRequest request(quint16 port, const QByteArray& mode)
    {
        QNetworkRequest r(QUrl(QStringLiteral("https://127.0.0.1:%1/dns-query/%2").arg(port).arg(QString::fromLatin1(mode))));
        r.setPeerVerifyName(QStringLiteral("localhost"));
        r.setRawHeader("Host", "localhost:" + QByteArray::number(port));
        r.setRawHeader("Content-Type", "application/dns-message");
        return r;
    }

    // The test's thread (and the programs it starts) in a network namespace of its own, with its
    // loopback up; "" when it is there, else why not. Once: the rest of the run stays there.
    static QString enterOwnNetwork()
    {
        static const QString whyNot = []() -> QString {
            if (::geteuid() != 0)
                return QStringLiteral("a network namespace of its own needs root");
            if (::unshare(CLONE_NEWNET) != 0)
                return QStringLiteral("cannot make a network namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            if (QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}) != 0)
                return QStringLiteral("cannot bring the namespace's loopback up");
            return {};
        }();
        return whyNot;
    }
    static QString run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        process.waitForFinished();
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    // The server a row names: "refused" (nobody listens), "silent" (takes connections and never
    // says a word), else the scripted HTTP/2 one.
    struct Servers {
        ScriptedHttp2Server http2;
        QTcpServer silent;
        explicit Servers(const QSslConfiguration& tls)
            : http2(tls)
        {
            silent.listen(QHostAddress::LocalHost, 0);
        }
        quint16 port(const QString& server) const
        {
            if (server == "refused")
                return freeTcpPort();
            return server == "silent" ? silent.serverPort() : http2.port();
        }
    };

    // `batched`: sent inside one write batch, as the DNS proxy sends the misses of one read.
    static QList<HttpResponse> postAll(HttpSession& s, quint16 port, const QList<QByteArray>& modes, bool batched = false)
    {
        std::vector<QCoro::Task<HttpResponse>> tasks;
        {
            std::optional<WriteBatch> batch;
            if (batched)
                batch.emplace();
            for (int i = 0; i < modes.size(); ++i)
                tasks.push_back(s.post(request(port, modes[i]), "query " + QByteArray::number(i)));
        }
        QList<HttpResponse> responses;
        for (auto& task : tasks)
            responses << QCoro::waitFor(std::move(task));
        return responses;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs), QString());
        QVERIFY(HttpSession::addTrustedCaFile(m_certs.caFile));
        QCOMPARE(TestCertificates::make(m_systemDir.path(), &m_systemCerts), QString());
        qputenv("SSL_CERT_FILE", QFile::encodeName(m_systemCerts.caFile));
    }

    void concurrentRequestsShareOneConnection_data()
    {
        QTest::addColumn<bool>("batched");
        QTest::addColumn<int>("count");
        QTest::newRow("one by one") << false << 40;
        // Fewer than one write takes, and more.
        QTest::newRow("in a write batch, a few") << true << 5;
        QTest::newRow("in a write batch, many") << true << 40;
    }
    void concurrentRequestsShareOneConnection()
    {
        QFETCH(bool, batched);
        QFETCH(int, count);
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session();
        // The first request opens the connection; once it is open, the next ones go as the
        // connection takes them: at once, or together when the batch closes.
        QCOMPARE(postAll(*s, server.port(), {"ok"}).first().status, 200);
        const QList<HttpResponse> responses = postAll(*s, server.port(), QList<QByteArray>(count, "ok"), batched);
        for (int i = 0; i < responses.size(); ++i) {
            QCOMPARE(responses[i].status, 200);
            QCOMPARE(responses[i].body, "query " + QByteArray::number(i));
            QCOMPARE(responses[i].header("Content-Type"), QByteArray("application/octet-stream"));
        }
        QCOMPARE(server.connections, 1);
        QCOMPARE(s->multiplexedConnectionCount(), 1);
        QCOMPARE(server.requests.size(), count + 1);
        const auto& first = server.requests.first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.path, QByteArray("/dns-query/ok"));
        QCOMPARE(first.authority, "localhost:" + QByteArray::number(server.port()));
        QCOMPARE(first.contentType, QByteArray("application/dns-message"));
    }

    void serverFaults_data()
    {
        QTest::addColumn<QList<QByteArray>>("modes");
        QTest::addColumn<int>("answered");
        QTest::addColumn<int>("asked");        // requests the server read, retries included
        QTest::addColumn<int>("connections");
        // A server that answers one request per connection and says GOAWAY after it (a rolling
        // restart, over and over): the streams past each GOAWAY's last one were never started,
        // so each goes to the next connection without using its one retry, and none is lost.
        QTest::newRow("goaway after each answer") << QList<QByteArray>(5, "goaway") << 5 << 5 + 4 + 3 + 2 + 1 << 5;
        // A close loses the two unanswered streams: both are sent again once, one is answered and the
        // other, lost a second time, fails.
        QTest::newRow("close mid-flight") << QList<QByteArray>(3, "close") << 2 << 5 << 2;
        QTest::newRow("reply cut off mid-body") << QList<QByteArray>{"cut"} << 0 << 1 << 1;
        QTest::newRow("reply larger than any DNS message") << QList<QByteArray>{"big", "ok"} << 1 << 2 << 1;
        QTest::newRow("stream reset") << QList<QByteArray>{"reset", "ok"} << 1 << 2 << 1;
        QTest::newRow("stream refused twice") << QList<QByteArray>{"refuse"} << 0 << 2 << 1;
    }
    void serverFaults()
    {
        QFETCH(QList<QByteArray>, modes);
        QFETCH(int, answered);
        QFETCH(int, asked);
        QFETCH(int, connections);
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session();
        int ok = 0;
        for (const HttpResponse& r : postAll(*s, server.port(), modes)) {
            if (r.status == 200) {
                ++ok;
            } else {
                // A failure is a transport failure, which the caller's fallback takes over.
                QCOMPARE(r.status, 0);
                QVERIFY(!r.errorString.isEmpty());
                QVERIFY(r.body.isEmpty());
            }
        }
        QCOMPARE(ok, answered);
        QCOMPARE(server.requests.size(), asked);
        QCOMPARE(server.connections, connections);
        // And the session carries on.
        const HttpResponse after = QCoro::waitFor(s->post(request(server.port(), "ok"), "after"));
        QCOMPARE(after.status, 200);
        QCOMPARE(after.body, QByteArray("after"));
    }

    void oneStreamTimesOutWhileOthersAnswer()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session(300ms, 600ms);
        auto hanging = s->post(request(server.port(), "hang"), "h");
        const QList<HttpResponse> answered = postAll(*s, server.port(), QList<QByteArray>(5, "ok"));
        for (const HttpResponse& r : answered)
            QCOMPARE(r.status, 200);
        const HttpResponse timedOut = QCoro::waitFor(std::move(hanging));
        QCOMPARE(timedOut.status, 0);
        QCOMPARE(timedOut.errorString, QStringLiteral("The request timed out waiting for data."));
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "x")).status, 200);
        QCOMPARE(server.connections, 1);
    }

    void wrongCertificateIsRefused_data()
    {
        QTest::addColumn<QString>("peerName");
        QTest::addColumn<bool>("trustedCa");
        QTest::newRow("name not in the certificate") << "wrong.example" << true;
        QTest::newRow("issuer not trusted") << "localhost" << false;
    }
    void wrongCertificateIsRefused()
    {
        QFETCH(QString, peerName);
        QFETCH(bool, trustedCa);
        QTemporaryDir other;
        TestCertificates untrusted;
        QCOMPARE(TestCertificates::make(other.path(), &untrusted), QString());
        ScriptedHttp2Server server(trustedCa ? m_certs.serverConfiguration() : untrusted.serverConfiguration());
        auto s = session();
        QNetworkRequest r = request(server.port(), "ok");
        r.setPeerVerifyName(peerName);
        const HttpResponse response = QCoro::waitFor(s->post(r, "q"));
        QCOMPARE(response.status, 0);
        QVERIFY2(response.errorString.contains(QLatin1String("certificate")), qPrintable(response.errorString));
        QVERIFY(server.requests.isEmpty());
    }

    // The extra CAs come beside the system's roots, not in their place.
    void systemRootsAreTrusted()
    {
        ScriptedHttp2Server server(m_systemCerts.serverConfiguration());
        auto s = session();
        const HttpResponse response = QCoro::waitFor(s->post(request(server.port(), "ok"), "q"));
        QCOMPARE(response.status, 200);
        QCOMPARE(server.requests.size(), 1);
    }

    // The server given by name is looked up; one that nobody serves fails the request at once.
    void serverByNameOrUnreachable()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session();
        QNetworkRequest byName = request(server.port(), "ok");
        byName.setUrl(QUrl(QStringLiteral("https://localhost:%1/dns-query/ok").arg(server.port())));
        const HttpResponse named = QCoro::waitFor(s->post(byName, "by name"));
        QCOMPARE(named.status, 200);
        QCOMPARE(named.body, QByteArray("by name"));

        const quint16 closedPort = freeTcpPort();
        const HttpResponse refused = QCoro::waitFor(s->post(request(closedPort, "ok"), "q"));
        QCOMPARE(refused.status, 0);
        QCOMPARE(refused.errorString, QStringLiteral("Connection refused"));
    }

    void serverWithoutHttp2GetsHttp11()
    {
        // An HTTP/1.1 server that offers no protocol in its handshake, as Qt's own server does.
        QSslServer server;
        server.setSslConfiguration(m_certs.serverConfiguration());
        QList<QByteArray> received;
        connect(&server, &QSslServer::pendingConnectionAvailable, this, [&] {
            while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QSslSocket::readyRead, socket, [&received, socket, buffer] {
                    buffer->append(socket->readAll());
                    while (const auto r = ReceivedRequest::take(*buffer)) {
                        received << r->head.left(r->head.indexOf("\r\n"));
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(r->body.size()) + "\r\n\r\n" + r->body);
                    }
                });
            }
        });
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto s = session();
        for (const QByteArray& body : {QByteArray("one"), QByteArray("two")}) {
            const HttpResponse response = QCoro::waitFor(s->post(request(server.serverPort(), "ok"), body));
            QCOMPARE(response.status, 200);
            QCOMPARE(response.body, body);
        }
        QCOMPARE(received, QList<QByteArray>(2, "POST /dns-query/ok HTTP/1.1"));
        QTRY_COMPARE(s->multiplexedConnectionCount(), 0);
    }

    // The session tells only of a connection that could not be made: refused, its certificate
    // refused, or its handshakes not done within the session's whole limit, also when the request
    // that opened it has timed out by then. A request that timed out on a connection still
    // opening or open is none.
    void connectionsThatCouldNotBeMadeAreTold_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("multiplexed");
        QTest::addColumn<bool>("toldWithTheFailure");
        QTest::addColumn<bool>("toldLater");
        QTest::newRow("refused") << "refused" << true << true << true;
        QTest::newRow("refused, HTTP/1.1") << "refused" << false << true << true;
        QTest::newRow("certificate refused") << "wrong name" << true << true << true;
        QTest::newRow("handshake never ends") << "silent" << true << false << true;
        QTest::newRow("open, the request unanswered") << "hang" << true << false << false;
    }
    void connectionsThatCouldNotBeMadeAreTold()
    {
        QFETCH(QString, server);
        QFETCH(bool, multiplexed);
        QFETCH(bool, toldWithTheFailure);
        QFETCH(bool, toldLater);
        Servers servers(m_certs.serverConfiguration());
        const quint16 port = servers.port(server);
        auto s = session(200ms, 800ms);
        s->setMultiplexed(multiplexed);
        QList<QStringList> told;
        s->setConnectFailedHandler([&told](const QString& peerName, const QString& address) { told << QStringList{peerName, address}; });
        QNetworkRequest r = request(port, server == "hang" ? "hang" : "ok");
        if (server == "wrong name")
            r.setPeerVerifyName(QStringLiteral("wrong.example"));
        const HttpResponse failed = QCoro::waitFor(s->post(r, "q"));
        QCOMPARE(failed.status, 0);
        const QList<QStringList> expected{{r.peerVerifyName(), QStringLiteral("127.0.0.1")}};
        QCOMPARE(told, toldWithTheFailure ? expected : QList<QStringList>());
        if (toldLater)
            QTRY_COMPARE_WITH_TIMEOUT(told, expected, 10000);
        else
            QTest::qWait(1000); // past the session's limit: nothing more is said
        QCOMPARE(told, toldLater ? expected : QList<QStringList>());
    }

    // A caller tells "this server cannot be reached" from "this request took too long" by the
    // failure's kind, over both transports.
    void failureSaysWhy_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("multiplexed");
        QTest::addColumn<int>("ownTotal"); // the request's own limit (ms), 0: the session's
        QTest::addColumn<HttpFailure>("failure");
        for (const bool multiplexed : {true, false}) {
            const QByteArray over = multiplexed ? " (HTTP/2)" : " (Qt)";
            QTest::newRow("refused" + over) << "refused" << QByteArray("ok") << multiplexed << 0 << HttpFailure::unreachable;
            QTest::newRow("name not in the certificate" + over) << "wrong name" << QByteArray("ok") << multiplexed << 0 << HttpFailure::untrusted;
            QTest::newRow("issuer not trusted" + over) << "untrusted" << QByteArray("ok") << multiplexed << 0 << HttpFailure::untrusted;
            QTest::newRow("a server that takes the request and never answers" + over)
                << "h2" << QByteArray("hang") << multiplexed << 0 << HttpFailure::timedOut;
            QTest::newRow("the reply cut off by a close" + over) << "h2" << QByteArray("cut") << multiplexed << 0 << HttpFailure::closed;
        }
        // Its own limit past the connection's: the connection fails first, and says why.
        QTest::newRow("a handshake that never ends") << "silent" << QByteArray("ok") << true << 2500 << HttpFailure::unreachable;
        QTest::newRow("a handshake still running at the request's own limit")
            << "silent" << QByteArray("ok") << true << 300 << HttpFailure::timedOut;
        QTest::newRow("the stream reset by the server") << "h2" << QByteArray("reset") << true << 0 << HttpFailure::other;
    }
    void failureSaysWhy()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, mode);
        QFETCH(bool, multiplexed);
        QFETCH(int, ownTotal);
        QFETCH(HttpFailure, failure);
        QTemporaryDir other;
        TestCertificates untrusted;
        QCOMPARE(TestCertificates::make(other.path(), &untrusted), QString());
        Servers servers(server == "untrusted" ? untrusted.serverConfiguration() : m_certs.serverConfiguration());
        const quint16 port = servers.port(server);
        auto s = session(400ms, 1500ms);
        s->setMultiplexed(multiplexed);
        QNetworkRequest r = request(port, mode);
        if (server == "wrong name")
            r.setPeerVerifyName(QStringLiteral("wrong.example"));
        if (ownTotal > 0)
            r.setAttribute(HttpSession::TotalTimeoutAttribute, ownTotal);
        const HttpResponse response = QCoro::waitFor(s->post(r, "q"));
        QCOMPARE(response.status, 0);
        QVERIFY(!response.errorString.isEmpty());
        QVERIFY2(response.failure == failure, qPrintable(response.errorString));
    }

    // A server whose kernel acknowledges everything while its HTTP/2 layer never answers again:
    // the request that timed out sends a PING, and when that goes unanswered the requests
    // waiting there move to a new connection.
    void aConnectionThatOnlyAcknowledgesIsLeft()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session(1s, 4s);
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "first")).status, 200);
        auto frozen = s->post(request(server.port(), "freeze"), "freeze");
        const HttpResponse timedOut = QCoro::waitFor(std::move(frozen));
        QCOMPARE(timedOut.status, 0);
        QCOMPARE(timedOut.failure, HttpFailure::timedOut);
        // Sent on that connection while its PING waits.
        auto waiting = s->post(request(server.port(), "ok"), "waiting");
        const HttpResponse moved = QCoro::waitFor(std::move(waiting));
        QVERIFY2(moved.status == 200, qPrintable(moved.errorString));
        QCOMPARE(moved.body, QByteArray("waiting"));
        QCOMPARE(server.connections, 2);
    }

    // Requests queued behind the server's stream limit wait for their turn without their clock
    // without data running: only their whole limit ends them.
    void requestsQueuedBehindTheStreamLimitWait()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration(), {QByteArrayLiteral("h2")}, 1);
        auto s = session(1s, 8s);
        const QList<HttpResponse> responses = postAll(*s, server.port(), QList<QByteArray>(30, "slow"));
        int answered = 0;
        for (const HttpResponse& r : responses)
            answered += r.status == 200 ? 1 : 0;
        QCOMPARE(answered, 30);
        QCOMPARE(server.connections, 1);
    }

    // Requests queued behind a stream limit of two when the server says GOAWAY, again on each
    // connection: the queued ones leave the draining connection at once, though a stream the
    // server still runs there keeps it open, and none uses its retry. A new connection gets
    // them before the server's limit is known and refuses some at first: unstarted too.
    void goawayMovesRequestsQueuedBehindTheStreamLimit()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration(), {QByteArrayLiteral("h2")}, 2);
        auto s = session(10s, 10s);
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "learns the limit")).status, 200);
        const auto stop = std::make_shared<HttpCancel>();
        auto running = s->send(request(server.port(), "hang"), "POST", "running", stop);
        QTRY_COMPARE(server.requests.size(), 2);
        QElapsedTimer clock;
        clock.start();
        const QList<HttpResponse> responses = postAll(*s, server.port(), QList<QByteArray>(5, "goaway"));
        for (const HttpResponse& r : responses)
            QVERIFY2(r.status == 200, qPrintable(r.errorString));
        // Not left waiting on the draining connection until its last stream ends.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(server.connections, 5);
        stop->cancel();
        QCOMPARE(QCoro::waitFor(std::move(running)).failure, HttpFailure::cancelled);
    }

    // A request that waited long for a stream and is then moved unsent by a GOAWAY opens the
    // next connection, which gets its whole opening time however old the request is: here the
    // opening takes longer than what would be left of it counted from the ask. Counted so, the
    // connection would be given up as one that could not be made, and the request with it.
    void aMovedRequestsConnectionGetsItsWholeOpeningTime()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration(), {QByteArrayLiteral("h2")}, 1);
        // A connection may take 4 s to open (the session's whole exchange and one more wait).
        auto s = session(1s, 3s);
        QList<std::pair<QString, QString>> connectFailures;
        s->setConnectFailedHandler([&connectFailures](const QString& peerName, const QString& address) {
            connectFailures.append({peerName, address});
        });
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "learns the limit")).status, 200);
        const auto patient = [&server](const QByteArray& mode) {
            QNetworkRequest r = request(server.port(), mode);
            r.setAttribute(HttpSession::IdleTimeoutAttribute, 20000);
            r.setAttribute(HttpSession::TotalTimeoutAttribute, 20000);
            return r;
        };
        const auto stop = std::make_shared<HttpCancel>();
        auto running = s->send(patient("hang"), "POST", "running", stop);
        QTRY_COMPARE(server.requests.size(), 2);
        auto moved = s->post(patient("ok"), "moved");
        QTest::qWait(3000);
        QCOMPARE(server.requests.size(), 2);
        server.holdNewConnections(true);
        server.goAwayNow();
        // Past 4 s from the ask, well within 4 s from the move.
        QTest::qWait(2500);
        server.holdNewConnections(false);
        const HttpResponse answered = QCoro::waitFor(std::move(moved));
        QVERIFY2(answered.status == 200, qPrintable(answered.errorString));
        QCOMPARE(answered.body, QByteArray("moved"));
        QCOMPARE(server.connections, 2);
        QVERIFY(connectFailures.isEmpty());
        stop->cancel();
        QCOMPARE(QCoro::waitFor(std::move(running)).failure, HttpFailure::cancelled);
    }

    // A request its caller cancels frees what it holds of the connection at once: its running
    // stream goes to the next request (the server allows one), and one cancelled while it waited
    // for a stream is never sent.
    void cancelledRequestsFreeTheirStreamAtOnce()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration(), {QByteArrayLiteral("h2")}, 1);
        // Far longer than the test waits: only the cancel can free the stream.
        auto s = session(20s, 20s);
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "learns the limit")).status, 200);
        const auto running = std::make_shared<HttpCancel>();
        const auto queued = std::make_shared<HttpCancel>();
        auto hanging = s->send(request(server.port(), "hang"), "POST", "running", running);
        QTRY_COMPARE(server.requests.size(), 2);
        auto cancelledWhileQueued = s->send(request(server.port(), "ok"), "POST", "queued", queued);
        auto next = s->post(request(server.port(), "ok"), "next");
        QTest::qWait(100);
        QCOMPARE(server.requests.size(), 2);
        queued->cancel();
        QCOMPARE(QCoro::waitFor(std::move(cancelledWhileQueued)).failure, HttpFailure::cancelled);
        running->cancel();
        QCOMPARE(QCoro::waitFor(std::move(hanging)).failure, HttpFailure::cancelled);
        QElapsedTimer sinceCancel;
        sinceCancel.start();
        const HttpResponse answered = QCoro::waitFor(std::move(next));
        QCOMPARE(answered.status, 200);
        QVERIFY2(sinceCancel.elapsed() < 10000, qPrintable(QString::number(sinceCancel.elapsed())));
        QCOMPARE(server.requests.size(), 3);
        QCOMPARE(server.requests.last().body, QByteArray("next"));
        QCOMPARE(server.connections, 1);
    }

    // Behind the stream limit, a request of someone with none running goes before the many
    // queued by one who asks more than the server takes at once.
    void waitingRequestsTakeTurnsByWhoseTheyAre()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration(), {QByteArrayLiteral("h2")}, 2);
        auto s = session(1s, 8s);
        struct Whose : HttpCancel {
            explicit Whose(qint64 asker) : asker(asker) {}
            qint64 share() override { return asker; }
            qint64 asker;
        };
        std::vector<QCoro::Task<HttpResponse>> tasks;
        for (int i = 0; i < 30; ++i)
            tasks.push_back(s->send(request(server.port(), "slow"), "POST", "many " + QByteArray::number(i), std::make_shared<Whose>(1)));
        QTRY_VERIFY(!server.requests.isEmpty());
        tasks.push_back(s->send(request(server.port(), "ok"), "POST", "other", std::make_shared<Whose>(2)));
        for (auto& task : tasks)
            QCOMPARE(QCoro::waitFor(std::move(task)).status, 200);
        // In the first streams freed after it was asked, not the last.
        qsizetype at = -1;
        for (qsizetype i = 0; i < server.requests.size(); ++i) {
            if (server.requests[i].body == "other")
                at = i;
        }
        QVERIFY2(at >= 0 && at <= 4, qPrintable(QString::number(at)));
    }

    // Cancelled while running, or asked of a session already invalidated.
    void cancelledRequestsSaySo()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        for (const bool multiplexed : {true, false}) {
            auto s = session();
            s->setMultiplexed(multiplexed);
            auto hanging = s->post(request(server.port(), "hang"), "h");
            QTRY_VERIFY(!server.requests.isEmpty());
            server.requests.clear();
            s->invalidateAndCancel();
            QCOMPARE(QCoro::waitFor(std::move(hanging)).failure, HttpFailure::cancelled);
            QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "late")).failure, HttpFailure::cancelled);
        }
    }

    void invalidateCancelsRunningStreams()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session();
        auto hanging = s->post(request(server.port(), "hang"), "h");
        QTRY_COMPARE(server.requests.size(), 1);
        s->invalidateAndCancel();
        const HttpResponse cancelled = QCoro::waitFor(std::move(hanging));
        QCOMPARE(cancelled.status, 0);
        QCOMPARE(cancelled.errorString, QStringLiteral("The request was cancelled."));
        QCOMPARE(server.requests.size(), 1);
    }

    // The proxy renews its sessions while queries run: they end on the old session's connection.
    void runningRequestOutlivesItsSession()
    {
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session();
        auto running = s->post(request(server.port(), "ok"), "still here");
        s.reset();
        const HttpResponse response = QCoro::waitFor(std::move(running));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray("still here"));
    }

    // Every connection trusts the extra CA and still the system's roots, which Qt loads on
    // demand only while no CA list replaced them (a public upstream beside a test CA).
    void extraCasKeepTheSystemRoots()
    {
        const QSslCertificate extra = QSslCertificate::fromPath(m_certs.caFile).first();
        for (const QSslConfiguration& tls : {HttpSession::tlsConfiguration(), QSslConfiguration::defaultConfiguration()}) {
            QVERIFY(tls.caCertificates().contains(extra));
            // Qt shows that switch nowhere in its API: read it where the configuration keeps it.
            const auto& d = reinterpret_cast<const QSharedDataPointer<QSslConfigurationPrivate>&>(tls);
            QVERIFY(d->allowRootCertOnDemandLoading);
        }
    }

    // A connection whose bytes the server never acknowledges (the routes moved away under it)
    // is left once it stalled, and its request answered on a new one; a server that got the
    // request and is slow to answer keeps it, and is not asked twice; where the whole path to the
    // server went dead (its new connections lost too) the request says the connection fell
    // silent, not that it was slow. Last: from here on the test runs in a network namespace of
    // its own, where a rule drops what the client sends.
    void aStalledConnectionIsLeft_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("dropped"); // what the rule matches: the first connection's port, or the server's
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("asked");
        QTest::addColumn<HttpFailure>("failure");
        QTest::newRow("its bytes dropped") << QByteArray("ok") << "sport" << 200 << 2 << 2 << HttpFailure::none;
        QTest::newRow("a slow server") << QByteArray("hang") << QString() << 0 << 1 << 2 << HttpFailure::timedOut;
        QTest::newRow("the whole path dead") << QByteArray("ok") << "dport" << 0 << 1 << 1 << HttpFailure::silent;
    }
    void aStalledConnectionIsLeft()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QString, dropped);
        QFETCH(int, status);
        QFETCH(int, connections);
        QFETCH(int, asked);
        QFETCH(HttpFailure, failure);
        if (const QString whyNot = enterOwnNetwork(); !whyNot.isEmpty())
            QSKIP(qPrintable(whyNot));
        ScriptedHttp2Server server(m_certs.serverConfiguration());
        auto s = session(2s, 4s);
        s->setStallTimeout(300ms);
        QCOMPARE(QCoro::waitFor(s->post(request(server.port(), "ok"), "first")).status, 200);
        const QString table = QStringLiteral("quelmo-stall-%1").arg(::getpid());
        QString port = QString::number(server.port());
        if (dropped == "sport") {
            // The client's end of the one connection there is: what it sends is lost from now on.
            const QStringList ends = run(QStringLiteral("ss"), {QStringLiteral("-Htn"), QStringLiteral("state"), QStringLiteral("established"),
                                                                QStringLiteral("dport = :%1").arg(server.port())})
                                         .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QCOMPARE(ends.size(), 1);
            const QString local = ends.first().simplified().split(QLatin1Char(' ')).value(2);
            port = local.mid(local.lastIndexOf(QLatin1Char(':')) + 1);
        }
        if (!dropped.isEmpty()) {
            QVERIFY2(QProcess::execute(QStringLiteral("nft"), {QStringLiteral("add table inet %1 ; add chain inet %1 out { type filter hook output priority 0 ; } ; "
                                                                              "add rule inet %1 out tcp %2 %3 drop").arg(table, dropped, port)}) == 0,
                     "cannot place the rule");
        }
        const HttpResponse response = QCoro::waitFor(s->post(request(server.port(), mode), "second"));
        if (!dropped.isEmpty())
            QProcess::execute(QStringLiteral("nft"), {QStringLiteral("delete table inet ") + table});
        QVERIFY2(response.status == status, qPrintable(response.errorString));
        QCOMPARE(response.failure, failure);
        QCOMPARE(server.connections, connections);
        QCOMPARE(server.requests.size(), asked);
        QCOMPARE(server.requests.last().body, QByteArray(asked == 2 ? "second" : "first"));
    }
};

QTEST_GUILESS_MAIN(Http2ClientTest)
#include "tst_http2client.moc"
