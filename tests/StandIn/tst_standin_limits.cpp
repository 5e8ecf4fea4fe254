// What keeps the stand-in serving when clients misbehave, over real sockets: a request body over
// 1 MiB gets 413 and changes nothing, its memory is not kept, a connection that does not finish
// its request (or its WebSocket handshake) in time is closed, an upgrade it will not make is
// answered and closed, a silent realtime socket is closed, and out of descriptors it keeps
// serving without spinning.
#include "StandInTestCase.h"

#include <ProcessStats.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/resource.h>

using namespace quelmo::test;

namespace {

constexpr qsizetype mebibyte = 1024 * 1024;

quint16 portOf(const QString& url) { return quint16(QUrl(url).port()); }

// The resident memory of a process, in bytes.
qint64 residentBytes(qint64 pid) { return procKiB(pid, "VmRSS:") * 1024; }

// The descriptors a process has open.
QList<int> openDescriptors(qint64 pid)
{
    QList<int> descriptors;
    for (const QString& name : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        descriptors.append(name.toInt());
    return descriptors;
}

// Lowers the descriptors a running process may open to about `room` more than it has; returns the
// new limit, -1 on failure.
int limitDescriptors(qint64 pid, int room)
{
    const int limit = int(openDescriptors(pid).size()) + room;
    rlimit current{};
    if (::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &current) != 0)
        return -1;
    const rlimit lowered{rlim_t(limit), current.rlim_max};
    return ::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr) == 0 ? limit : -1;
}

// Whether a process has run out of descriptors: every number below the limit is taken (it may
// have inherited one above).
bool outOfDescriptors(qint64 pid, int limit)
{
    const QList<int> open = openDescriptors(pid);
    return std::count_if(open.begin(), open.end(), [limit](int descriptor) { return descriptor < limit; }) >= limit;
}

// Lowers a running stand-in's descriptors to `room` more than it has open, once it has served a
// request (as it will have in use: its accept has found the queue empty). Returns the new limit,
// -1 on failure.
int limitAfterServing(const StandInProcess& standIn, int room)
{
    if (StandInClient(standIn).get(QStringLiteral("/rest/v1/users")).status != 200)
        return -1;
    return limitDescriptors(standIn.processId(), room);
}

// Waits until a process has run out of descriptors; false after 10 s. Not a QTRY: it frees a
// descriptor for a moment each time it makes room.
bool waitOutOfDescriptors(qint64 pid, int limit)
{
    QDeadlineTimer deadline(10000);
    while (!outOfDescriptors(pid, limit) && !deadline.hasExpired())
        QTest::qWait(20);
    return !deadline.hasExpired();
}

// A loop on a listening socket it cannot accept from takes most of a core; waiting connections
// cost next to nothing. Bounded generously for a loaded machine.
bool idlesAtTheLimit(qint64 pid)
{
    const double before = cpuSeconds(pid);
    QTest::qWait(2000);
    const double used = cpuSeconds(pid) - before;
    qInfo("processor time of the stand-in over 2 s at its descriptor limit: %.2f s", used);
    return before >= 0 && used < 0.3;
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

// A WebSocket handshake head for `path`, without its closing blank line.
QByteArray upgradeHead(const QByteArray& path, const QByteArray& key = "dGhlIHNhbXBsZSBub25jZQ==")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
}

// Many raw connections, each sending `data` once connected.
struct RawConnections {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;

    RawConnections(quint16 port, int count, const QByteArray& data)
    {
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, port);
            socket->write(data);
            sockets.push_back(std::move(socket));
        }
    }
    bool allClosed() const
    {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
    }
};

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

    // An upgrade anywhere but the realtime endpoint, or one that could not complete, is answered
    // and closed, on the backend and on the control port alike.
    void upgradesItWillNotMakeAreAnswered_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        const QByteArray realtime = "/realtime/v1/websocket?apikey={key}&vsn=1.0.0";
        QTest::newRow("bare upgrade elsewhere") << "backend" << QByteArray("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") << 404;
        QTest::newRow("whole handshake elsewhere") << "backend" << upgradeHead("/rest/v1/users") << 404;
        QTest::newRow("realtime without the handshake")
            << "backend" << QByteArray("GET " + realtime + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") << 400;
        QTest::newRow("realtime with a short key") << "backend" << upgradeHead(realtime, "c2hvcnQ=") << 400;
        QTest::newRow("realtime by POST") << "backend" << upgradeHead(realtime).replace("GET ", "POST ") << 400;
        QTest::newRow("realtime of another version")
            << "backend" << upgradeHead(realtime).replace("Version: 13", "Version: 8") << 400;
        QTest::newRow("bare upgrade on control") << "control" << QByteArray("GET /control/realtime HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") << 404;
        QTest::newRow("whole handshake on control") << "control" << upgradeHead("/control/realtime") << 404;
        QTest::newRow("realtime's path on control") << "control" << upgradeHead(realtime) << 404;
    }

    void upgradesItWillNotMakeAreAnswered()
    {
        QFETCH(QString, server);
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        head.replace("{key}", m_standIn->anonKey().toUtf8());
        const quint16 port = portOf(server == QLatin1String("control") ? m_standIn->controlURL() : m_standIn->backendURL());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(head + "\r\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState), 10000);
        answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), answer.constData());
        // Answered once, and closed after it.
        QCOMPARE(answer.count("HTTP/1.1 "), 1);
        QVERIFY(answer.contains("\r\nConnection: close\r\n"));
    }

    // A realtime socket lives as long as it speaks; a silent one is closed after the idle time.
    void silentRealtimeSocketsAreClosed()
    {
        StandInProcess standIn({QStringLiteral("--realtime-timeout"), QStringLiteral("2")});
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const QUrl url(standIn.backendURL().replace(QStringLiteral("http"), QStringLiteral("ws"))
                       + QStringLiteral("/realtime/v1/websocket?apikey=") + standIn.anonKey() + QStringLiteral("&vsn=1.0.0"));
        QWebSocket silent;
        QWebSocket beating;
        for (QWebSocket* socket : {&silent, &beating}) {
            socket->open(url);
            QVERIFY(waitFor(socket, &QWebSocket::connected, 10000));
        }
        QTimer heartbeat;
        QObject::connect(&heartbeat, &QTimer::timeout, &beating, [&beating] {
            beating.sendTextMessage(QStringLiteral(R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"1"})"));
        });
        heartbeat.start(250);
        QElapsedTimer timer;
        timer.start();
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 15000);
        QVERIFY(timer.elapsed() >= 1500);
        QCOMPARE(beating.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(StandInClient(standIn).control("GET", QStringLiteral("/control/realtime")).json()["connections"].get<int>(), 1);
    }

    // Far more upgrade requests than it has descriptors for, whether each is answered at once or
    // never finishes its head: an ordinary request is still served, without waiting for any of
    // them to time out, and every one of them is closed by the request time-out.
    void upgradeRequestsAtTheDescriptorLimit_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<bool>("held");
        QTest::newRow("answered") << QByteArray("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n") << false;
        QTest::newRow("never finished") << upgradeHead("/realtime/v1/websocket?apikey={key}&vsn=1.0.0") << true;
    }

    void upgradeRequestsAtTheDescriptorLimit()
    {
        QFETCH(QByteArray, head);
        QFETCH(bool, held);
        const int timeoutSeconds = 4;
        StandInProcess standIn({QStringLiteral("--request-timeout"), QString::number(timeoutSeconds)});
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const int limit = limitAfterServing(standIn, 20);
        QVERIFY(limit > 0);

        QElapsedTimer sinceSent;
        sinceSent.start();
        RawConnections upgrades(portOf(standIn.backendURL()), 120, head.replace("{key}", standIn.anonKey().toUtf8()));
        if (held)
            QVERIFY(waitOutOfDescriptors(standIn.processId(), limit));
        else
            QTest::qWait(500);

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(StandInClient(standIn).get(QStringLiteral("/rest/v1/users")).status, 200);
        qInfo("an ordinary request beside 120 upgrade requests at the descriptor limit: %lld ms (%lld ms after they were sent)",
              timer.elapsed(), sinceSent.elapsed());
        // Room was made for it: it was answered before the first of them could reach its time-out.
        // (How soon is the machine's speed: the stand-in takes the queue ahead of it one by one.)
        QVERIFY2(sinceSent.elapsed() < timeoutSeconds * 1000, qPrintable(QString::number(sinceSent.elapsed())));

        QTRY_VERIFY_WITH_TIMEOUT(upgrades.allClosed(), (timeoutSeconds + 10) * 1000);
        qInfo("all 120 closed %lld ms after they were sent", sinceSent.elapsed());
    }

    // Far more silent connections than it has descriptors for: the ones that waited longest make
    // room for new ones, so requests are still answered, and the stand-in sits idle rather than
    // retrying its accept in a loop.
    void servesAtTheDescriptorLimit()
    {
        StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const qint64 pid = standIn.processId();
        const quint16 port = portOf(standIn.backendURL());
        const int limit = limitAfterServing(standIn, 20);
        QVERIFY(limit > 0);

        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 120; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        QVERIFY(waitOutOfDescriptors(pid, limit));

        // New connections, each of them.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(StandInClient(standIn).get(QStringLiteral("/rest/v1/users")).status, 200);

        QVERIFY(idlesAtTheLimit(pid));
    }

    // Every descriptor held by a realtime socket: nothing may be closed to make room, so a new
    // request waits, still without a spin, and is answered once they end.
    void waitsForRoomAtTheDescriptorLimit()
    {
        StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const qint64 pid = standIn.processId();
        const int limit = limitDescriptors(pid, 10);
        QVERIFY(limit > 0);

        const QUrl url(standIn.backendURL().replace(QStringLiteral("http"), QStringLiteral("ws"))
                       + QStringLiteral("/realtime/v1/websocket?apikey=") + standIn.anonKey() + QStringLiteral("&vsn=1.0.0"));
        std::vector<std::unique_ptr<QWebSocket>> realtime;
        while (!outOfDescriptors(pid, limit)) {
            QVERIFY(realtime.size() < 20);
            realtime.push_back(std::make_unique<QWebSocket>());
            realtime.back()->open(url);
            QVERIFY(waitFor(realtime.back().get(), &QWebSocket::connected, 10000));
        }

        QTcpSocket request;
        request.connectToHost(QHostAddress::LocalHost, portOf(standIn.backendURL()));
        QVERIFY(request.waitForConnected(5000));
        request.write("GET /rest/v1/users HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + standIn.anonKey().toUtf8() + "\r\n\r\n");
        QVERIFY(idlesAtTheLimit(pid));
        QCOMPARE(request.peek(200), QByteArray());

        realtime.clear();
        QTRY_VERIFY_WITH_TIMEOUT(request.bytesAvailable() > 0, 10000);
        QVERIFY(request.readAll().startsWith("HTTP/1.1 200 "));
    }
};

QTEST_GUILESS_MAIN(TestStandInLimits)
#include "tst_standin_limits.moc"
