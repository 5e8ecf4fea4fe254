// What keeps the stand-in serving when clients misbehave, over real sockets: a request body over
// 1 MiB gets 413 and changes nothing, its memory is not kept, and a connection that does not finish
// its request in time is closed.
#include "StandInTestCase.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>

#include <memory>
#include <vector>

using namespace quelmo::test;

namespace {

constexpr qsizetype mebibyte = 1024 * 1024;

quint16 portOf(const QString& url) { return quint16(QUrl(url).port()); }

// The resident memory of a process, in bytes.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// One raw HTTP/1.1 exchange: sends the head and `bodyBytes` of body (in pieces, as a client
// streaming it would), then reads the answer until the server closes or `ms` pass. Returns the
// status of the answer, 0 when none came.
int rawRequest(quint16 port, const QByteArray& head, qint64 bodyBytes, int ms = 30000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write(head);
    const QByteArray piece(64 * 1024, ' ');
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    for (qint64 sent = 0; sent < bodyBytes && socket.state() == QAbstractSocket::ConnectedState;) {
        const qint64 n = qMin<qint64>(piece.size(), bodyBytes - sent);
        socket.write(piece.constData(), n);
        sent += n;
        while (socket.bytesToWrite() > 4 * piece.size() && socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForBytesWritten(1000);
        answer += socket.readAll();
        if (timer.elapsed() > ms)
            break;
    }
    while (socket.state() == QAbstractSocket::ConnectedState && !answer.contains("\r\n\r\n") && timer.elapsed() < ms) {
        socket.waitForReadyRead(200);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    if (!answer.startsWith("HTTP/1.1 "))
        return 0;
    return answer.mid(9, 3).toInt();
}

QByteArray postHead(const QString& path, const QString& key, const QByteArray& token, qint64 length)
{
    return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key.toUtf8()
        + "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(length) + "\r\n\r\n";
}

} // namespace

class TestStandInLimits : public StandInTestCase {
    Q_OBJECT

private slots:
    void bodiesOverOneMebibyteAreRefused()
    {
        const User user = m_client->signUp(QStringLiteral("Big Sender"));
        const QString rules = QStringLiteral("/rest/v1/custom_rules");
        auto ruleCount = [&] { return m_client->get(rules + QStringLiteral("?select=id"), user.accessToken).json().size(); };

        // A rule padded with white space up to just under the limit is an ordinary request.
        QByteArray fits = "{\"user_id\":\"" + user.id.toUtf8() + "\",\"domain\":\"fits.example\"}";
        fits.append(QByteArray(mebibyte - fits.size(), ' '));
        QCOMPARE(m_client->send("POST", rules, fits, {}, user.accessToken).status, 201);
        QCOMPARE(ruleCount(), std::size_t(1));

        // One byte more is refused before anything reads it, whether its length is announced or
        // the body comes in chunks; so is a long domain inside a small body, by its column.
        QByteArray over = "{\"user_id\":\"" + user.id.toUtf8() + "\",\"domain\":\"over.example\"}";
        over.append(QByteArray(mebibyte + 1 - over.size(), ' '));
        const Reply refused = m_client->send("POST", rules, over, {}, user.accessToken);
        QCOMPARE(refused.status, 413);
        QCOMPARE(m_client->send("POST", QStringLiteral("/functions/v1/agh-update-client"), over, {}, user.accessToken).status, 413);
        const quint16 port = portOf(m_standIn->backendURL());
        const QByteArray chunkedHead = "POST " + rules.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: "
            + m_standIn->anonKey().toUtf8() + "\r\nAuthorization: Bearer " + user.accessToken
            + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        QByteArray chunks;
        for (int i = 0; i < 40; ++i)
            chunks += "8000\r\n" + QByteArray(0x8000, ' ') + "\r\n"; // 1.25 MiB of white space
        QCOMPARE(rawRequest(port, chunkedHead + chunks, 0), 413);
        const Json longDomain{{"user_id", str(user.id)}, {"domain", std::string(254, 'a')}};
        const Reply tooLong = m_client->post(rules, longDomain, user.accessToken);
        QCOMPARE(tooLong.status, 400);
        QCOMPARE(s(tooLong.json()["code"]), QStringLiteral("22001"));
        QCOMPARE(ruleCount(), std::size_t(1));
        // The connection that was refused is gone, the server is not.
        QCOMPARE(m_client->get(rules + QStringLiteral("?select=id"), user.accessToken).status, 200);
    }

    // Large bodies, refused or not, leave no memory behind: five of 20 MiB and a hundred just
    // under the limit.
    void memoryStaysFlat()
    {
        const User user = m_client->signUp(QStringLiteral("Heavy Sender"));
        const quint16 port = portOf(m_standIn->backendURL());
        const qint64 pid = m_standIn->processId();
        // Warm up: the first requests grow the heap for good.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(rawRequest(port, postHead(QStringLiteral("/rest/v1/custom_rules"), m_standIn->anonKey(), user.accessToken,
                                               mebibyte - 1000),
                                mebibyte - 1000),
                     400);
        const qint64 before = residentBytes(pid);
        QVERIFY(before > 0);
        for (int i = 0; i < 5; ++i) {
            const QString path = i % 2 ? QStringLiteral("/functions/v1/agh-update-client") : QStringLiteral("/rest/v1/custom_rules");
            QCOMPARE(rawRequest(port, postHead(path, m_standIn->anonKey(), user.accessToken, 20 * mebibyte), 20 * mebibyte), 413);
        }
        for (int i = 0; i < 100; ++i) {
            // Not JSON: refused by the table after the front took it whole.
            QCOMPARE(rawRequest(port, postHead(QStringLiteral("/rest/v1/custom_rules"), m_standIn->anonKey(), user.accessToken,
                                               mebibyte - 1000),
                                mebibyte - 1000),
                     400);
        }
        const qint64 after = residentBytes(pid);
        qInfo("resident memory of the stand-in: %lld KiB before, %lld KiB after 5 x 20 MiB and 100 x 1 MiB bodies",
              before / 1024, after / 1024);
        QVERIFY2(after - before < 32 * mebibyte, qPrintable(QStringLiteral("grew by %1 KiB").arg((after - before) / 1024)));
    }

    void slowConnectionsAreClosed()
    {
        StandInProcess standIn({QStringLiteral("--request-timeout"), QStringLiteral("0.5")});
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const quint16 port = portOf(standIn.backendURL());

        // A request that never ends, and a connection that never says anything.
        QTcpSocket trickle;
        QTcpSocket silent;
        for (QTcpSocket* socket : {&trickle, &silent}) {
            socket->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket->waitForConnected(5000));
        }
        trickle.write("GET /rest/v1/users HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        QElapsedTimer timer;
        timer.start();
        // A realtime socket is no request: it stays.
        QWebSocket realtime;
        realtime.open(QUrl(standIn.backendURL().replace(QStringLiteral("http"), QStringLiteral("ws"))
                           + QStringLiteral("/realtime/v1/websocket?apikey=") + standIn.anonKey()
                           + QStringLiteral("&vsn=1.0.0")));
        QVERIFY(waitFor(&realtime, &QWebSocket::connected, 5000));
        QTRY_VERIFY_WITH_TIMEOUT(trickle.state() == QAbstractSocket::UnconnectedState
                                     && silent.state() == QAbstractSocket::UnconnectedState,
                                 5000);
        QVERIFY(timer.elapsed() >= 400);
        QTest::qWait(700);
        QCOMPARE(realtime.state(), QAbstractSocket::ConnectedState);
        // A prompt request is answered as ever.
        StandInClient client(standIn);
        QCOMPARE(client.get(QStringLiteral("/rest/v1/users")).status, 200);
    }
};

QTEST_GUILESS_MAIN(TestStandInLimits)
#include "tst_standin_limits.moc"
