// The command channel against Qt's own WebSocket server over TLS, and against a raw TLS server
// for what a well-behaved server never sends (split and coalesced frames, refused upgrades).
#include "DnsPeers.h"
#include "HttpSession.h"
#include "Logger.h"
#include "WebSocketMonitor.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace quelmo;
using namespace quelmo::testing;

namespace {

// Device id the monitor must send in its X-Device-Id upgrade header; the tests compare it byte for
// byte against what the servers receive.
constexpr const char* deviceUUID = "6F1C5A0E-1B2C-4D3E-8F40-000000000001";

// Counts captured log lines equal to the given line as a whole string, not lines that merely
// contain it.
int count(const LogCapture& capture, const QString& line)
{
    return int(capture.messages().count(line));
}

} // namespace

// Each test starts its own server on a free local port and its own monitor, so no connection or
// log state carries over between tests.
class WebSocketTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Filled once by initTestCase; every server in these tests takes its TLS identity from
    // serverConfiguration().
    TestCertificates m_certs;

    std::unique_ptr<WebSocketMonitor> monitor(quint16 port, int* flushes)
    {
        auto m = std::make_unique<WebSocketMonitor>(
            QString::fromLatin1(deviceUUID), WebSocketMonitor::Server{QStringLiteral("ws.quelmo.test"), QStringLiteral("127.0.0.1"), port});
        m->setDelayUnit(std::chrono::milliseconds(20));
        m->onFlushDNS = [flushes] { ++*flushes; };
        return m;
    }

    // A raw TLS server: every connection is handed to the test as it is encrypted.
    struct RawServer {
        QSslServer server;
        QList<QSslSocket*> sockets;
        QByteArray received;
        // Listening on port 0 lets the system pick a free port, which the tests read back from
        // serverPort().
        explicit RawServer(const QSslConfiguration& tls)
        {
            server.setSslConfiguration(tls);
            QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [this] {
                // Drains every pending connection, since one signal can stand for more than one
                // accepted socket.
                while (auto* s = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
                    sockets << s;
                    // Bytes from all sockets go into the one buffer, so tests clear it before the
                    // step whose output they check.
                    QObject::connect(s, &QSslSocket::readyRead, [this, s] { received += s->readAll(); });
                }
            });
            server.listen(QHostAddress::LocalHost, 0);
        }
    };

    // A single unmasked, final text frame whose one-byte length field limits the text to 125
    // bytes; every text used here is far shorter.
    static QByteArray textFrame(const QByteArray& text) { return QByteArray(1, char(0x81)) + char(text.size()) + text; }
    // A bare 101 reply with only the Upgrade and Connection headers; written straight to the
    // socket it is all the monitor gets as its handshake answer.
    static constexpr const char* accepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // An empty string means the CA and server certificates were written under m_dir.
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs), QString());
        // The monitor's TLS checks must accept the test server's certificate, which is signed by
        // this CA.
        QVERIFY(HttpSession::addTrustedCaFile(m_certs.caFile));
    }

    void backOffDelays()
    {
        QList<double> delays;
        for (int attempt = 0; attempt < 9; ++attempt)
            delays << WebSocketMonitor::reconnectDelay(attempt);
        // The delay doubles from 1 per attempt and is capped at 60: attempt 6 would give 64, so it
        // and every later attempt give 60.
        QCOMPARE(delays, QList<double>({1, 2, 4, 8, 16, 32, 60, 60, 60}));
    }

    void flushCommandsPingsAndCloseWithQtServer()
    {
        QWebSocketServer server(QStringLiteral("commands"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_certs.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QList<QWebSocket*> clients;
        connect(&server, &QWebSocketServer::newConnection, this, [&] { clients << server.nextPendingConnection(); });

        int flushes = 0;
        auto m = monitor(server.serverPort(), &flushes);
        LogCapture capture;
        m->start();
        QTRY_COMPARE_WITH_TIMEOUT(clients.size(), 1, 20000);
        // The upgrade request must carry the device id as a header.
        QCOMPARE(clients[0]->request().rawHeader("X-Device-Id"), QByteArray(deviceUUID));
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("WS: Upgrade successful — WebSocket open")), 20000);

        clients[0]->sendTextMessage(QStringLiteral("flush_dns"));
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 1, 20000);
        QVERIFY(capture.contains(QStringLiteral("WS: Received text: flush_dns")));
        // A text that only contains the command is expected to count as a flush, bringing the
        // counter to 2, while "hello" is only logged.
        clients[0]->sendTextMessage(QStringLiteral("please flush_dns now"));
        clients[0]->sendTextMessage(QStringLiteral("hello"));
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("WS: Received text: hello")), 20000);

        QByteArray pong;
        // Qt's client sees the pong; it must echo the ping's four payload bytes unchanged.
        connect(clients[0], &QWebSocket::pong, this, [&](quint64, const QByteArray& payload) { pong = payload; });
        clients[0]->ping(QByteArray::fromHex("01020304"));
        QTRY_COMPARE_WITH_TIMEOUT(pong, QByteArray::fromHex("01020304"), 20000);

        // A close from the server: reconnect after the back-off.
        clients[0]->close();
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("WS: Server sent close frame")), 20000);
        // A second connection after the server's close shows the monitor reconnected on its own.
        QTRY_COMPARE_WITH_TIMEOUT(clients.size(), 2, 20000);

        // stop() says goodbye with 1000; disconnect() just drops the connection.
        QTRY_VERIFY_WITH_TIMEOUT(clients[1]->state() == QAbstractSocket::ConnectedState, 20000);
        // Waiting for the second open log makes stop() hit a fully upgraded channel, so it has a
        // close frame to send.
        QTRY_VERIFY_WITH_TIMEOUT(capture.messages().count(QStringLiteral("WS: Upgrade successful — WebSocket open")) == 2, 20000);
        m->stop();
        QTRY_COMPARE_WITH_TIMEOUT(clients[1]->state(), QAbstractSocket::UnconnectedState, 20000);
        // Status 1000 in the close frame is what stop() sends, unlike disconnect() below.
        QCOMPARE(clients[1]->closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QVERIFY(!m->hasConnection());

        m->restart();
        QTRY_COMPARE_WITH_TIMEOUT(clients.size(), 3, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(capture.messages().count(QStringLiteral("WS: Upgrade successful — WebSocket open")) == 3, 20000);
        m->disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(clients[2]->state(), QAbstractSocket::UnconnectedState, 20000);
        // The wait spans several of the 20 ms delay units; no third reconnect in that time shows
        // disconnect() left the monitor inactive.
        QTest::qWait(100);
        QCOMPARE(clients.size(), 3); // inactive: no reconnect
        qDeleteAll(clients);
    }

    void coalescedAndSplitFramesAreAllRead()
    {
        RawServer raw(m_certs.serverConfiguration());
        int flushes = 0;
        auto m = monitor(raw.server.serverPort(), &flushes);
        m->start();
        // The blank line ends the HTTP upgrade request; only then are the request's headers
        // complete in the buffer.
        QTRY_VERIFY_WITH_TIMEOUT(raw.received.endsWith("\r\n\r\n"), 20000);
        QVERIFY(raw.received.startsWith("GET / HTTP/1.1\r\nHost: ws.quelmo.test\r\n"));
        QVERIFY(raw.received.contains("\r\nX-Device-Id: " + QByteArray(deviceUUID) + "\r\n"));
        // Cleared so that what the monitor sends later is just its own frames.
        raw.received.clear();
        QSslSocket* s = raw.sockets[0];

        // The reply and two commands in one write.
        s->write(QByteArray(accepted) + textFrame("flush_dns") + textFrame("flush_dns"));
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 2, 20000);

        // A ping and a command split over many writes.
        const QByteArray split = QByteArray::fromHex("8904 01020304") + textFrame("flush_dns");
        // One byte per write, flushed and spaced by 5 ms, so the monitor's reads see the ping and
        // the frame arrive in many small pieces.
        for (char byte : split) {
            s->write(&byte, 1);
            s->flush();
            QTest::qWait(5);
        }
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 3, 20000);
        // The monitor's pong is 10 bytes: a 2-byte header, a 4-byte mask and the 4 masked payload
        // bytes, since frames a client sends are masked.
        QTRY_COMPARE_WITH_TIMEOUT(raw.received.size(), 10, 20000);
        // 0x8a is a final pong; 0x84 sets the mask bit with a payload length of 4.
        QCOMPARE(raw.received.first(2), QByteArray::fromHex("8a84"));
        const QByteArray mask = raw.received.mid(2, 4);
        QByteArray payload = raw.received.mid(6);
        // Unmasking XORs payload byte i with mask byte i mod 4; four bytes need no wraparound.
        for (int i = 0; i < 4; ++i)
            payload[i] = char(payload[i] ^ mask[i]);
        QCOMPARE(payload, QByteArray::fromHex("01020304"));

        // A command in fragments, a ping between them.
        raw.received.clear();
        // A text frame without the final bit carrying "flu", an empty ping, then a final
        // continuation with "sh_dns"; the ping may sit between fragments and the two parts join
        // into one command.
        s->write(QByteArray::fromHex("0103") + "flu" + QByteArray::fromHex("8900") + QByteArray::fromHex("8006") + "sh_dns");
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 4, 20000);
        // The pong for an empty ping is 6 bytes: the header and a mask with no payload.
        QTRY_COMPARE_WITH_TIMEOUT(raw.received.size(), 6, 20000);

        // The close frame the monitor sends when stopped.
        raw.received.clear();
        m->stop();
        // The close frame is 8 bytes: header 0x88 0x82 (final close, masked, length 2), the mask,
        // then the 2 masked status bytes.
        QTRY_COMPARE_WITH_TIMEOUT(raw.received.size(), 8, 20000);
        QCOMPARE(raw.received.first(2), QByteArray::fromHex("8882"));
        // Unmasked, the status bytes are 0x03 and 0xE8, which is 1000 in network order.
        QCOMPARE(char(raw.received[6] ^ raw.received[2]), char(0x03));
        QCOMPARE(char(raw.received[7] ^ raw.received[3]), char(0xE8));

        // disconnect() sends nothing at all.
        m->restart();
        QTRY_COMPARE_WITH_TIMEOUT(raw.sockets.size(), 2, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(raw.received.endsWith("\r\n\r\n"), 20000);
        // Accepting the second upgrade, then waiting, makes the channel open before disconnect()
        // is called.
        raw.sockets[1]->write(accepted);
        QTest::qWait(50);
        // Cleared after the upgrade so any byte disconnect() wrote would show.
        raw.received.clear();
        m->disconnect();
        QTRY_COMPARE_WITH_TIMEOUT(raw.sockets[1]->state(), QAbstractSocket::UnconnectedState, 20000);
        QCOMPARE(raw.received, QByteArray());
    }

    void aSilentHandshakeTimesOut()
    {
        RawServer raw(m_certs.serverConfiguration()); // takes the upgrade request, never answers
        int flushes = 0;
        auto m = monitor(raw.server.serverPort(), &flushes);
        m->setHandshakeTimeout(std::chrono::milliseconds(200));
        LogCapture capture;
        m->start();
        // A second socket appears only after the 200 ms handshake timeout has fired and the first
        // back-off has passed.
        QTRY_VERIFY_WITH_TIMEOUT(raw.sockets.size() >= 2, 20000);
        m->disconnect();
        QVERIFY(capture.contains(QStringLiteral("WS: Upgrade read error: no reply within 200 ms")));
        QVERIFY(capture.contains(QStringLiteral("WS: Reconnecting in 1 seconds")));
    }

    void framesAServerMustNotSendCloseTheChannel_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        // A ping's 126 length marker means a 16-bit length follows, here 0x0080 = 128, beyond the
        // 125 bytes a control frame may carry.
        QTest::newRow("ping over 125 bytes") << QByteArray::fromHex("897e0080") + QByteArray(128, 'p') << 1002 << "control frame over 125 bytes";
        // A ping without the final bit is a control frame in fragments, which is rejected with
        // 1002.
        QTest::newRow("fragmented ping") << QByteArray::fromHex("0900") << 1002 << "fragmented control frame";
        // A final continuation with one byte ("x") arrives while no message is in progress.
        QTest::newRow("continuation without a message") << QByteArray::fromHex("8001") + "x" << 1002 << "continuation outside a message";
        // The 127 marker gives a 64-bit length of 0x10001 = 65537, over 64 KiB; the header alone
        // triggers 1009, so sending only 1000 of the bytes is enough.
        QTest::newRow("message over 64 KiB") << QByteArray::fromHex("817f0000000000010001") + QByteArray(1000, 'x') << 1009 << "message too big";
    }
    void framesAServerMustNotSendCloseTheChannel()
    {
        QFETCH(QByteArray, frames);
        QFETCH(int, status);
        QFETCH(QString, reason);
        RawServer raw(m_certs.serverConfiguration());
        int flushes = 0;
        auto m = monitor(raw.server.serverPort(), &flushes);
        LogCapture capture;
        m->start();
        QTRY_VERIFY_WITH_TIMEOUT(raw.received.endsWith("\r\n\r\n"), 20000);
        raw.received.clear();
        // A flush command follows the bad frame so the test can check it is never acted on.
        raw.sockets[0]->write(QByteArray(accepted) + frames + textFrame("flush_dns"));

        // A close frame with the status, then a new connection after the back-off.
        QTRY_VERIFY_WITH_TIMEOUT(raw.received.size() >= 8, 20000);
        QCOMPARE(raw.received.first(2), QByteArray::fromHex("8882"));
        // The two unmasked status bytes joined big-endian, e.g. 0x03 and 0xEA give 1002.
        QCOMPARE((quint8(raw.received[6] ^ raw.received[2]) << 8) | quint8(raw.received[7] ^ raw.received[3]), status);
        QVERIFY(capture.contains(QStringLiteral("WS: Frame read error: ") + reason));
        QTRY_COMPARE_WITH_TIMEOUT(raw.sockets.size(), 2, 20000);
        m->disconnect();
        QCOMPARE(flushes, 0); // nothing after the bad frame is read
    }

    void rejectedUpgradesBackOff()
    {
        RawServer raw(m_certs.serverConfiguration());
        // Connected after RawServer's own handler, so by the time it runs the new socket is
        // already last in the list.
        connect(&raw.server, &QSslServer::pendingConnectionAvailable, this, [&raw] {
            QSslSocket* s = raw.sockets.last();
            // Every read is answered with a 403, so each upgrade attempt fails after a completed
            // TLS handshake.
            connect(s, &QSslSocket::readyRead, s, [s] { s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); });
        });
        int flushes = 0;
        auto m = monitor(raw.server.serverPort(), &flushes);
        LogCapture capture;
        m->start();
        QTRY_VERIFY_WITH_TIMEOUT(raw.sockets.size() >= 3, 20000);
        m->disconnect();
        QVERIFY(count(capture, QStringLiteral("WS: Upgrade rejected: HTTP/1.1 403 Forbidden")) >= 2);
        // A TLS handshake is no working session: the delay grows.
        QCOMPARE(count(capture, QStringLiteral("WS: Reconnecting in 1 seconds")), 1);
        QCOMPARE(count(capture, QStringLiteral("WS: Reconnecting in 2 seconds")), 1);
    }

    // A server that takes the upgrade and resets the connection at once is retried ever more
    // slowly; only a channel that stays open starts the back-off again.
    void theBackOffStartsAgainOnlyAfterAChannelStayedOpen()
    {
        QWebSocketServer server(QStringLiteral("commands"), QWebSocketServer::SecureMode);
        server.setSslConfiguration(m_certs.serverConfiguration());
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        bool keepOpen = false;
        QList<QWebSocket*> kept;
        int connections = 0;
        // Until keepOpen is set, each upgraded client is aborted at once, so every session ends
        // right after it opens.
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            QWebSocket* client = server.nextPendingConnection();
            ++connections;
            if (keepOpen) {
                kept << client;
                return;
            }
            client->flush(); // the upgrade reply goes out first
            client->abort();
            client->deleteLater();
        });

        int flushes = 0;
        auto m = monitor(server.serverPort(), &flushes);
        // A channel must stay open this long before the reconnect attempt count is reset.
        m->setSessionSettleTime(std::chrono::milliseconds(1000));
        LogCapture capture;
        const auto delays = [&capture] {
            QStringList said;
            for (const QString& line : capture.messages()) {
                if (line.startsWith(QLatin1String("WS: Reconnecting in ")))
                    said << line.section(u' ', 3, 3);
            }
            return said;
        };
        m->start();
        // Five short sessions give at least the delays 1 through 16, checked below.
        QTRY_VERIFY_WITH_TIMEOUT(connections >= 5, 20000);
        keepOpen = true;
        QTRY_VERIFY_WITH_TIMEOUT(kept.size() == 1, 20000);
        QVERIFY(count(capture, QStringLiteral("WS: Upgrade successful — WebSocket open")) >= 4);
        QCOMPARE(delays().mid(0, 5), QStringList({"1", "2", "4", "8", "16"}));
        QVERIFY(m->reconnectAttempt() >= 5);

        // Open for the settle time: a reset then is retried after the first delay again.
        QTRY_COMPARE_WITH_TIMEOUT(m->reconnectAttempt(), 0, 20000);
        const qsizetype before = delays().size();
        keepOpen = false;
        kept[0]->abort();
        QTRY_COMPARE_WITH_TIMEOUT(delays().size(), before + 2, 20000);
        // After the reset the delays start again from 1 and then double to 2.
        QCOMPARE(delays().mid(before), QStringList({"1", "2"}));
        m->disconnect();
        qDeleteAll(kept);
    }

    void failuresBackOffAndStopWhenInactive()
    {
        int flushes = 0;
        auto m = monitor(freeTcpPort(), &flushes);
        LogCapture capture;
        m->start();
        // Reaching a delay of 4 takes at least three failed attempts against a port with no
        // server.
        QTRY_VERIFY_WITH_TIMEOUT(capture.contains(QStringLiteral("WS: Reconnecting in 4 seconds")), 20000);
        QVERIFY(capture.messages().indexOf(QStringLiteral("WS: Reconnecting in 1 seconds"))
                < capture.messages().indexOf(QStringLiteral("WS: Reconnecting in 2 seconds")));
        // The first log line of a fresh start reports attempt 0 and the device id.
        QVERIFY(capture.messages().first().startsWith(QLatin1String("WS: Connecting (attempt 0) deviceID=")));
        m->disconnect();
        capture.clear();
        QTest::qWait(300);
        // No log line after disconnect() shows that no retry was still scheduled.
        QCOMPARE(capture.messages(), QStringList());
    }
};

QTEST_GUILESS_MAIN(WebSocketTest)
#include "tst_websocket.moc"
