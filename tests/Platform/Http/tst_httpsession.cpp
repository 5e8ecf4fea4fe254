#include "HttpSession.h"
#include "ReceivedRequest.h"
#include "StandInProcess.h"

#include <QCoroTask>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

// A scripted HTTP/1.1 server: the request path picks the behaviour.
//   /status/N  answers N with a JSON body     /echo   answers 200 with method, headers and body
//   /stall     sends the head and 2 of 10 body bytes, then nothing
//   /cut       sends the head and 2 of 10 body bytes, then closes
//   /drip      sends one body byte every 50 ms, forever
//   /close     closes without answering       /silent never answers
//   /late      answers 200 after 1 s          /bye    answers 200 and closes the connection
class ScriptedServer : public QObject {
public:
    explicit ScriptedServer(QTcpServer* server) : m_server(server)
    {
        m_server->setParent(this);
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server->nextPendingConnection())
                serve(socket);
        });
        QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
    }
    QString url(const QString& scheme, const QString& path) const
    {
        return QStringLiteral("%1://localhost:%2%3").arg(scheme).arg(m_server->serverPort()).arg(path);
    }
    int connections = 0;

private:
    void serve(QTcpSocket* socket)
    {
        ++connections;
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            while (const auto request = testing::ReceivedRequest::take(*buffer))
                respond(socket, *request);
        });
    }

    static void write(QTcpSocket* socket, int status, const QByteArray& body, qsizetype declaredLength = -1)
    {
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                      "X-Test: yes\r\nSet-Cookie: session=1\r\nContent-Length: "
                      + QByteArray::number(declaredLength < 0 ? body.size() : declaredLength) + "\r\n\r\n" + body);
    }

    void respond(QTcpSocket* socket, const testing::ReceivedRequest& request)
    {
        const QByteArray& path = request.path;
        if (path.startsWith("/status/")) {
            write(socket, path.mid(8).toInt(), R"({"message":"scripted"})");
        } else if (path == "/echo") {
            write(socket, 200, request.method + "\n" + request.head + "\n\n" + request.body);
        } else if (path == "/stall") {
            write(socket, 200, "ab", 10);
        } else if (path == "/cut") {
            write(socket, 200, "ab", 10);
            socket->disconnectFromHost();
        } else if (path == "/drip") {
            write(socket, 200, "", 1000000);
            auto* timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
            timer->start(50);
        } else if (path == "/close") {
            socket->close();
        } else if (path == "/late") {
            QTimer::singleShot(1s, socket, [socket] { write(socket, 200, "late"); });
        } else if (path == "/bye") {
            socket->write("HTTP/1.1 200 X\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye");
            socket->disconnectFromHost();
        }
    }

    QTcpServer* m_server;
};

QNetworkRequest requestFor(const QString& url)
{
    return QNetworkRequest(QUrl(url));
}

// One GET of `path` from a scripted server of its own, with the session's time limits.
HttpResponse getFromScriptedServer(const QString& path, std::chrono::milliseconds idle, std::chrono::milliseconds total)
{
    ScriptedServer server(new QTcpServer);
    HttpSession session(idle, total);
    return QCoro::waitFor(session.get(requestFor(server.url("http", path))));
}

// A TLS server with a fresh self-signed certificate for localhost; its file in `certFile`.
QSslServer* selfSignedServer(const QTemporaryDir& dir, QString* certFile)
{
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return nullptr;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QFile certPem(cert), keyPem(key);
    if (!certPem.open(QIODevice::ReadOnly) || !keyPem.open(QIODevice::ReadOnly))
        return nullptr;
    configuration.setLocalCertificate(QSslCertificate(&certPem, QSsl::Pem));
    configuration.setPrivateKey(QSslKey(&keyPem, QSsl::Ec, QSsl::Pem));
    configuration.setAllowedNextProtocols({"http/1.1"});
    auto* tls = new QSslServer;
    tls->setSslConfiguration(configuration);
    *certFile = cert;
    return tls;
}

} // namespace

class HttpSessionTest : public QObject {
    Q_OBJECT
private slots:
    void statusesAndBodies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("ok") << "/status/200" << 200;
        QTest::newRow("created") << "/status/201" << 201;
        QTest::newRow("not acceptable") << "/status/406" << 406;
        QTest::newRow("conflict") << "/status/409" << 409;
        QTest::newRow("server error") << "/status/500" << 500;
        QTest::newRow("unavailable") << "/status/503" << 503;
    }
    void statusesAndBodies()
    {
        QFETCH(QString, path);
        QFETCH(int, status);
        const HttpResponse response = getFromScriptedServer(path, 5s, 10s);
        QCOMPARE(response.status, status);
        QCOMPARE(response.isSuccess(), status < 300);
        // An error status is still an HTTP reply: its body and headers reach the caller.
        QCOMPARE(response.body, QByteArray(R"({"message":"scripted"})"));
        QCOMPARE(response.header("x-test"), QByteArray("yes"));
        QVERIFY(response.errorString.isEmpty());
    }

    void sendsVerbHeadersAndBody()
    {
        ScriptedServer server(new QTcpServer);
        HttpSession session(5s, 10s);
        QNetworkRequest request = requestFor(server.url("http", "/echo"));
        request.setRawHeader("Prefer", "return=representation");
        const HttpResponse patch = QCoro::waitFor(session.send(request, "PATCH", R"({"a":1})"));
        QCOMPARE(patch.status, 200);
        QVERIFY(patch.body.startsWith("PATCH\n"));
        QVERIFY(patch.body.contains("Prefer: return=representation"));
        QVERIFY(patch.body.endsWith(R"({"a":1})"));

        const HttpResponse del = QCoro::waitFor(session.send(request, "DELETE"));
        QVERIFY(del.body.startsWith("DELETE\n"));
        // The first reply set a cookie: an ephemeral session never sends it back.
        QVERIFY(!del.body.toLower().contains("cookie:"));
    }

    void transportFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("idle time-out") << "/stall" << "The request timed out waiting for data.";
        QTest::newRow("total time-out while data still flows") << "/drip" << "The request timed out.";
        QTest::newRow("closed without a reply") << "/close" << "";
        QTest::newRow("closed mid-body") << "/cut" << "";
    }
    void transportFailures()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        const HttpResponse response = getFromScriptedServer(path, 300ms, 1500ms);
        QCOMPARE(response.status, 0);
        QVERIFY(response.body.isEmpty());
        QVERIFY(!response.errorString.isEmpty());
        if (!error.isEmpty())
            QCOMPARE(response.errorString, error);
    }

    void refusedConnectionIsTransportFailure()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        HttpSession session(2s, 5s);
        const HttpResponse response =
            QCoro::waitFor(session.get(requestFor(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
        QCOMPARE(response.status, 0);
        QVERIFY(!response.errorString.isEmpty());
    }

    void headEndsWithTheHeadersItsContentLengthDescribes()
    {
        // The stand-in's resolver answers HEAD with the Content-Length of the body it leaves out.
        test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        QVERIFY(HttpSession::addTrustedCaFile(standIn.caFile()));
        HttpSession session(3s, 3s);
        const HttpResponse head = QCoro::waitFor(session.send(requestFor(standIn.dohURL() + QStringLiteral("client")), "HEAD"));
        QVERIFY2(head.status != 0, qPrintable(head.errorString));
        QVERIFY(head.header("content-length").toInt() > 0);
        QVERIFY(head.body.isEmpty());
    }

    void requestCarriesItsOwnTotalTimeout()
    {
        ScriptedServer server(new QTcpServer);
        HttpSession session(60s, 60s);
        QNetworkRequest request = requestFor(server.url("http", "/drip"));
        request.setAttribute(HttpSession::TotalTimeoutAttribute, 400);
        const HttpResponse response = QCoro::waitFor(session.get(request));
        QCOMPARE(response.errorString, QStringLiteral("The request timed out."));
    }

    void invalidateCancelsRunningAndRefusesNew()
    {
        ScriptedServer server(new QTcpServer);
        HttpSession session(60s, 60s);
        auto first = session.get(requestFor(server.url("http", "/silent")));
        auto second = session.post(requestFor(server.url("http", "/silent")), "x");
        QTRY_COMPARE(server.connections, 2);
        session.invalidateAndCancel();
        const HttpResponse a = QCoro::waitFor(first);
        const HttpResponse b = QCoro::waitFor(second);
        QCOMPARE(a.status, 0);
        QCOMPARE(b.status, 0);
        QCOMPARE(a.errorString, QStringLiteral("The request was cancelled."));

        const int before = server.connections;
        const HttpResponse later = QCoro::waitFor(session.get(requestFor(server.url("http", "/status/200"))));
        QCOMPARE(later.status, 0);
        QCOMPARE(later.errorString, QStringLiteral("The session was invalidated."));
        QTest::qWait(50);
        QCOMPARE(server.connections, before);
    }

    void runningRequestOutlivesItsSession()
    {
        ScriptedServer server(new QTcpServer);
        auto* session = new HttpSession(5s, 10s);
        auto task = session->get(requestFor(server.url("http", "/status/204")));
        delete session;
        QCOMPARE(QCoro::waitFor(task).status, 204);
    }

    void preconnectOpensAConnectionAndToleratesBadHosts()
    {
        ScriptedServer server(new QTcpServer);
        HttpSession session(5s, 10s);
        session.preconnect(QUrl(server.url("http", "/")));
        QTRY_COMPARE(server.connections, 1);
        session.preconnect(QUrl(QStringLiteral("https://unreachable.invalid/")));
        session.preconnect(QUrl());
        QCOMPARE(QCoro::waitFor(session.get(requestFor(server.url("http", "/status/200")))).status, 200);
    }

    void caHookTrustsASelfSignedServer()
    {
        QTemporaryDir dir;
        QString cert;
        QSslServer* tls = selfSignedServer(dir, &cert);
        QVERIFY(tls);
        ScriptedServer server(tls);

        HttpSession session(5s, 10s);
        const HttpResponse untrusted = QCoro::waitFor(session.get(requestFor(server.url("https", "/status/200"))));
        QCOMPARE(untrusted.status, 0);
        QVERIFY(!untrusted.errorString.isEmpty());

        QVERIFY(!HttpSession::addTrustedCaFile(dir.filePath("missing.pem")));
        QVERIFY(HttpSession::addTrustedCaFile(cert));
        HttpSession fresh(5s, 10s);
        QCOMPARE(QCoro::waitFor(fresh.get(requestFor(server.url("https", "/status/200")))).status, 200);
    }

    // A server that closes every connection makes the session renew what keeps its connections;
    // a request still running on the old one must end as usual.
    void manyTlsConnectionsLeaveRunningRequestsWhole()
    {
        QTemporaryDir dir;
        QString cert;
        QSslServer* tls = selfSignedServer(dir, &cert);
        QVERIFY(tls);
        ScriptedServer server(tls);
        QVERIFY(HttpSession::addTrustedCaFile(cert));

        HttpSession session(5s, 10s);
        auto late = session.get(requestFor(server.url("https", "/late")));
        for (int i = 0; i < 150; ++i) {
            const HttpResponse response = QCoro::waitFor(session.get(requestFor(server.url("https", "/bye"))));
            QCOMPARE(response.status, 200);
            QCOMPARE(response.body, QByteArray("bye"));
        }
        const HttpResponse lateResponse = QCoro::waitFor(late);
        QCOMPARE(lateResponse.status, 200);
        QCOMPARE(lateResponse.body, QByteArray("late"));
    }

    void edgeFunctionRequestForm()
    {
        const QNetworkRequest withToken =
            edgeFunctionRequest("https://project.example/", "anon-key", "agh-provision", "access-token");
        QCOMPARE(withToken.url().toString(), QStringLiteral("https://project.example/functions/v1/agh-provision"));
        QCOMPARE(withToken.rawHeader("Content-Type"), QByteArray("application/json"));
        QCOMPARE(withToken.rawHeader("apikey"), QByteArray("anon-key"));
        QCOMPARE(withToken.rawHeader("Authorization"), QByteArray("Bearer access-token"));
        QCOMPARE(withToken.attribute(HttpSession::TotalTimeoutAttribute).toInt(), 60000);

        const QNetworkRequest anonymous = edgeFunctionRequest("https://project.example", "anon-key", "dying-breath");
        QCOMPARE(anonymous.url().path(), QStringLiteral("/functions/v1/dying-breath"));
        QCOMPARE(anonymous.rawHeader("Authorization"), QByteArray("Bearer anon-key"));
    }
};

QTEST_GUILESS_MAIN(HttpSessionTest)
#include "tst_httpsession.moc"
