// Realtime over a real WebSocket: the Phoenix join/heartbeat/leave exchange, the shape of
// postgres_changes messages, the row access rules applied to them, dropped sockets, and a
// client that never reads what it is sent.

#include "StandInTestCase.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace quelmo::test;

namespace {

// One realtime socket that keeps every message it receives.
class Socket {
public:
    explicit Socket(const StandInProcess& standIn, const QString& apikey = {})
    {
        QUrl url(standIn.backendURL());
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/realtime/v1/websocket"));
        url.setQuery(QStringLiteral("apikey=%1&vsn=1.0.0").arg(apikey.isEmpty() ? standIn.anonKey() : apikey));
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            // Parsed with exceptions off (the third argument is false), so a frame that is not
            // JSON is kept as a value instead of throwing out of the slot.
            m_messages.append(Json::parse(text.toStdString(), nullptr, false));
        });
        m_socket.open(url);
        waitFor(&m_socket, &QWebSocket::connected);
    }

    // next() uses this to stop waiting on a socket the server has closed.
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QWebSocket& socket() { return m_socket; }

    // Sends one Phoenix message. ref and join_ref are both the decimal text of ref, and reply(ref)
    // matches on that same text, so a ref must not repeat among the unread replies of one socket.
    // Refs only need to differ per socket: two sockets may both use 1.
    void push(const QString& topic, const char* event, const Json& payload, int ref)
    {
        const Json message = {{"topic", topic.toStdString()}, {"event", event}, {"payload", payload},
                              {"ref", std::to_string(ref)}, {"join_ref", std::to_string(ref)}};
        m_socket.sendTextMessage(QString::fromStdString(message.dump()));
    }

    // Joins the topic with the token whose user the row rules are applied for. changes is the list
    // of postgres_changes bindings, each naming an event, schema and table, and the phx_reply to
    // ref returns them with ids.
    void join(const QString& topic, const QByteArray& token, const Json& changes, int ref)
    {
        push(topic, "phx_join",
             {{"config", {{"broadcast", {{"self", false}}}, {"presence", {{"key", ""}}}, {"postgres_changes", changes}}},
              {"access_token", token.toStdString()}},
             ref);
    }

    // The first unread message that matches, waiting for it; null when none comes.
    Json next(const std::function<bool(const Json&)>& matches, int ms = 10000)
    {
        // Scans, then waits, then scans again: messages that arrive while waiting are appended by
        // the slot. takeAt removes the match, so a later call with the same predicate finds the
        // next one. Messages that do not match stay queued for other predicates.
        QDeadlineTimer deadline(ms);
        while (true) {
            for (qsizetype i = 0; i < m_messages.size(); ++i) {
                if (matches(m_messages[i]))
                    return m_messages.takeAt(i);
            }
            if (deadline.hasExpired() || !isOpen())
                return nullptr;
            // qMax keeps the wait at 1 ms or more when the deadline is about to pass, instead of
            // handing waitFor zero or a negative time.
            waitFor(&m_socket, &QWebSocket::textMessageReceived, int(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    Json reply(int ref)
    {
        return next([ref](const Json& m) { return m["event"] == "phx_reply" && m["ref"] == std::to_string(ref); });
    }

    Json change(const QString& topic)
    {
        return next([topic](const Json& m) { return m["event"] == "postgres_changes" && m["topic"] == topic.toStdString(); });
    }

private:
    QWebSocket m_socket;
    QList<Json> m_messages;
};

// One binding for every event (insert, update and delete) on public.custom_rules; the tests read
// its id from the join reply.
const Json allRules = Json::array({{{"event", "*"}, {"schema", "public"}, {"table", "custom_rules"}}});

// A client frame carrying `text`, masked with the all-zero key (the payload goes as it is).
QByteArray clientTextFrame(const QByteArray& text)
{
    // 0x81 is FIN plus the text opcode, and the second byte sets the mask bit beside the length.
    // Lengths up to 125 fit in that byte; longer ones use the marker 126 followed by a 16-bit
    // big-endian length. For a 450-byte heartbeat the header is 0x81, 0xFE, 0x01, 0xC2, then the
    // four mask bytes.
    QByteArray frame;
    frame.append(char(0x81));
    if (text.size() < 126) {
        frame.append(char(0x80 | text.size()));
    } else {
        frame.append(char(0x80 | 126));
        frame.append(char(text.size() >> 8));
        frame.append(char(text.size() & 0xff));
    }
    frame.append(QByteArray(4, '\0'));
    return frame + text;
}

// The resident memory of a process in KiB, from /proc.
qint64 residentKiB(qint64 pid)
{
    // Returns -1 when the file cannot be opened or has no VmRSS line. For a line "VmRSS:    51234
    // kB", the text after the six-character tag trims to "51234 kB", and its first word gives
    // 51234.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

class TestStandInRealtime : public StandInTestCase {
    Q_OBJECT

private slots:
    // One socket runs a whole channel life: a join with two bindings, the system notice, a
    // heartbeat, a leave, then a refused join on the same socket.
    void joinHeartbeatAndLeave()
    {
        const User user = m_client->signUp();
        Socket socket(*m_standIn);
        QVERIFY(socket.isOpen());

        socket.join(QStringLiteral("realtime:mac-dashboard-alerts"), user.accessToken,
                    Json::array({{{"event", "INSERT"}, {"schema", "public"}, {"table", "alerts"}},
                                 {{"event", "DELETE"}, {"schema", "public"}, {"table", "alerts"}}}),
                    1);
        const Json joined = socket.reply(1);
        QVERIFY(joined["payload"]["status"] == "ok");
        const Json bindings = joined["payload"]["response"]["postgres_changes"];
        QCOMPARE(bindings.size(), std::size_t(2));
        // The server gives each binding a numeric id, and the two ids must differ so that change
        // messages can name the binding they matched.
        QVERIFY(bindings[0]["event"] == "INSERT" && bindings[0]["table"] == "alerts" && bindings[0]["id"].is_number());
        QVERIFY(bindings[0]["id"] != bindings[1]["id"]);
        // After the join reply the server also sends a system event with status ok. next() finds
        // it even if it arrived before the reply was taken.
        QVERIFY(!socket.next([](const Json& m) { return m["event"] == "system" && m["payload"]["status"] == "ok"; }).is_null());

        // Heartbeats go to the "phoenix" topic, not to a channel, and the phx_reply comes back on
        // that topic.
        socket.push(QStringLiteral("phoenix"), "heartbeat", Json::object(), 2);
        const Json beat = socket.reply(2);
        QVERIFY(beat["topic"] == "phoenix" && beat["payload"]["status"] == "ok");

        socket.push(QStringLiteral("realtime:mac-dashboard-alerts"), "phx_leave", Json::object(), 3);
        QVERIFY(socket.reply(3)["payload"]["status"] == "ok");
        // Leaving yields both the reply to the leave ref and a separate phx_close for the channel.
        QVERIFY(!socket.next([](const Json& m) { return m["event"] == "phx_close"; }).is_null());

        // A join with a table that does not exist is refused.
        socket.join(QStringLiteral("realtime:bad"), user.accessToken,
                    Json::array({{{"event", "*"}, {"schema", "public"}, {"table", "secrets"}}}), 4);
        // The socket still answers after a leave. A binding on a table the server does not have
        // gets an error status instead of ok.
        QVERIFY(socket.reply(4)["payload"]["status"] == "error");
    }

    // Two users join the same topic on separate sockets. Whether a change reaches a socket depends
    // on the row rules for that socket's user, not on the topic.
    void changesCarryTheRowsAndFollowAccessRules()
    {
        const User owner = m_client->signUp();
        const User partner = m_client->signUp();
        Socket ownerSocket(*m_standIn);
        Socket partnerSocket(*m_standIn);
        const QString topic = QStringLiteral("realtime:partner-rules");
        ownerSocket.join(topic, owner.accessToken, allRules, 1);
        partnerSocket.join(topic, partner.accessToken, allRules, 1);
        // The owner's only binding id; each change delivered on this socket must list it in ids.
        const qint64 bindingId = ownerSocket.reply(1)["payload"]["response"]["postgres_changes"][0]["id"].get<qint64>();
        QVERIFY(partnerSocket.reply(1)["payload"]["status"] == "ok");

        // Insert, update and delete reach the owner with the row before and after.
        const Json rule = m_client->insert(QStringLiteral("custom_rules"),
                                           {{"user_id", str(owner.id)}, {"domain", "live.example"}}, owner);
        const Json inserted = ownerSocket.change(topic);
        QVERIFY2(!inserted.is_null(), "no insert event");
        const Json data = inserted["payload"]["data"];
        QVERIFY(inserted["payload"]["ids"] == Json::array({bindingId}));
        QVERIFY(data["schema"] == "public" && data["table"] == "custom_rules");
        QVERIFY(data["type"] == "INSERT" && data["eventType"] == "INSERT");
        // The record equals the row the insert returned, so the client gets every column with the
        // same value the table API gave.
        QVERIFY(data["record"] == rule);
        QVERIFY(!data.contains("old_record"));
        QVERIFY(data["errors"].is_null());
        QVERIFY(data["commit_timestamp"].is_string());
        // columns describes the table as name and type pairs; the first is the uuid id.
        QVERIFY(data["columns"][0] == Json({{"name", "id"}, {"type", "uuid"}}));

        const QString byId = QStringLiteral("/rest/v1/custom_rules?id=eq.") + s(rule["id"]);
        QCOMPARE(m_client->send("PATCH", byId, "{\"is_active\":false}", {}, owner.accessToken).status, 204);
        const Json updated = ownerSocket.change(topic)["payload"]["data"];
        QVERIFY(updated["type"] == "UPDATE");
        // An UPDATE carries both the new row and the row as it was before the change.
        QVERIFY(updated["record"]["is_active"] == false && updated["old_record"]["is_active"] == true);

        QCOMPARE(m_client->send("DELETE", byId, {}, {}, owner.accessToken).status, 204);
        const Json deleted = ownerSocket.change(topic)["payload"]["data"];
        QVERIFY(deleted["type"] == "DELETE");
        // A DELETE carries only old_record.
        QVERIFY(deleted["old_record"]["id"] == rule["id"] && !deleted.contains("record"));

        // The partner saw none of it: the first event they get is their own row.
        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(partner.id)}, {"domain", "mine.example"}}, partner);
        // change() returns the first unread change on the topic. If any of the owner's three
        // events had reached the partner, this would be a different domain.
        QVERIFY(partnerSocket.change(topic)["payload"]["data"]["record"]["domain"] == "mine.example");

        // With an active partnership the owner's changes reach the partner too.
        QVERIFY(!m_client->link(partner, owner).empty());
        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(owner.id)}, {"domain", "shared.example"}}, owner);
        // This is again the first unread change on the partner's socket, so none of the owner's
        // earlier rows were queued for the partner.
        QVERIFY(partnerSocket.change(topic)["payload"]["data"]["record"]["domain"] == "shared.example");
    }

    // The channel joins with the anon key as its token, then an access_token message switches it
    // to the signed-up user, whose insert must then arrive.
    void accessTokenSwitchesTheChannelUser()
    {
        const User user = m_client->signUp();
        Socket socket(*m_standIn);
        const QString topic = QStringLiteral("realtime:later");
        socket.join(topic, m_standIn->anonKey().toUtf8(), allRules, 1);
        QVERIFY(socket.reply(1)["payload"]["status"] == "ok");
        socket.push(topic, "access_token", {{"access_token", user.accessToken.toStdString()}}, 2);
        // The stand-in handles messages in order, so the token is in place before the insert.
        socket.push(QStringLiteral("phoenix"), "heartbeat", Json::object(), 3);
        QVERIFY(!socket.reply(3).is_null());
        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(user.id)}, {"domain", "t.example"}}, user);
        QVERIFY(socket.change(topic)["payload"]["data"]["record"]["domain"] == "t.example");
    }

    void controlDropsSocketsAndClientsReconnect()
    {
        Socket first(*m_standIn);
        Socket second(*m_standIn);
        QVERIFY(first.isOpen() && second.isOpen());
        // The control endpoint drops the server's realtime sockets and reports how many it
        // dropped, which must include at least the two opened here.
        const Reply dropped = m_client->control("POST", QStringLiteral("/control/realtime/drop"));
        QCOMPARE(dropped.status, 200);
        QVERIFY(dropped.json()["dropped"].get<int>() >= 2);
        // A socket may already have been closed by the time the control reply is read. Only
        // sockets still open are waited on, since waiting for a disconnected signal that has
        // already passed would never end well.
        if (first.isOpen())
            QVERIFY(waitFor(&first.socket(), &QWebSocket::disconnected));
        if (second.isOpen())
            QVERIFY(waitFor(&second.socket(), &QWebSocket::disconnected));

        // A fresh connection after the drop is accepted and answered, so dropping leaves the
        // listener working.
        Socket again(*m_standIn);
        QVERIFY(again.isOpen());
        again.push(QStringLiteral("phoenix"), "heartbeat", Json::object(), 1);
        QVERIFY(again.reply(1)["payload"]["status"] == "ok");
    }

    // A client that beats but never reads: the stand-in stops queueing for it and closes it
    // long before its replies could take the memory they took without a bound.
    void aClientThatNeverReadsIsClosed()
    {
        const QUrl backend(m_standIn->backendURL());
        // A raw POSIX socket is used instead of QWebSocket, which would read every frame the
        // server sends; here nothing is read after the handshake. The scope guard closes the
        // descriptor on every exit, including the early return of a failing QVERIFY.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        // A small receive window, so what the client does not read piles up at the server.
        const int window = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        // A send that cannot go on fails the test instead of hanging it.
        const timeval stuck{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Only the port comes from the backend URL; the connection always goes to loopback.
        address.sin_port = htons(quint16(backend.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);

        const QByteArray handshake = "GET /realtime/v1/websocket?apikey=" + m_standIn->anonKey().toUtf8()
            + "&vsn=1.0.0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, instead of a
        // SIGPIPE that would end the test process.
        QCOMPARE(::send(fd, handshake.constData(), size_t(handshake.size()), MSG_NOSIGNAL), ssize_t(handshake.size()));
        // The handshake's answer is the last thing this client reads.
        QByteArray answer;
        // Bytes are read one at a time so that nothing past the end of the headers is consumed.
        // The loop fails on EOF or error and prints what has arrived.
        while (!answer.contains("\r\n\r\n")) {
            char byte;
            QVERIFY2(::recv(fd, &byte, 1, 0) == 1, answer.constData());
            answer.append(byte);
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
        // Waits until the server counts exactly one realtime connection, so the flood below goes
        // to a socket it has registered. This needs every other realtime socket to be closed at
        // this point.
        QTRY_COMPARE_WITH_TIMEOUT(m_client->control("GET", QStringLiteral("/control/realtime")).json().value("connections", -1), 1,
                                  30000);

        // Heartbeats with long refs, each answered with a reply as long, in batches. Unbounded,
        // the stand-in held every reply; 64 MiB of them is far past the bound and the kernel's buffers.
        const std::string padding(400, 'r');
        const qint64 before = residentKiB(m_standIn->processId());
        const qint64 limit = 64 * 1024 * 1024;
        qint64 sent = 0;
        int ref = 0;
        int sendError = 0;
        // Stops at 64 MiB sent or at the first send error. Each beat dumps to a little over 400
        // bytes, so its frame uses the 126 length form, and a batch of 100 comes to roughly 47 KB.
        while (sent < limit && sendError == 0) {
            QByteArray batch;
            for (int i = 0; i < 100; ++i) {
                const Json beat = {{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", Json::object()},
                                   {"ref", padding + std::to_string(++ref)}};
                batch += clientTextFrame(QByteArray::fromStdString(beat.dump()));
            }
            // send may write only part of the batch, so at moves past what went out until the
            // whole batch is sent or an error is recorded.
            for (qsizetype at = 0; at < batch.size() && sendError == 0;) {
                const ssize_t n = ::send(fd, batch.constData() + at, size_t(batch.size() - at), MSG_NOSIGNAL);
                if (n < 0)
                    sendError = errno;
                else
                    at += n;
            }
            // Counts whole batches, so sent can exceed the bytes actually written when an error
            // stops a batch partway.
            sent += batch.size();
        }
        const qint64 after = residentKiB(m_standIn->processId());
        // The server must have closed the connection, giving ECONNRESET or EPIPE. Reaching 64 MiB
        // with no error leaves sendError at 0, and the 60-second send timeout sets a timeout
        // error; both fail here.
        QVERIFY2(sendError == ECONNRESET || sendError == EPIPE,
                 qPrintable(QStringLiteral("still open after %1 bytes of heartbeats (%2)").arg(sent).arg(std::strerror(sendError))));
        // After the close, the server's connection count returns to zero.
        QTRY_COMPARE_WITH_TIMEOUT(m_client->control("GET", QStringLiteral("/control/realtime")).json().value("connections", -1), 0,
                                  30000);
        QVERIFY2(after - before < 32 * 1024, qPrintable(QStringLiteral("RSS %1 -> %2 KiB").arg(before).arg(after)));
        qInfo("closed after %lld bytes of heartbeats; stand-in RSS %lld -> %lld KiB", sent, before, after);

        // Others are served as before.
        Socket again(*m_standIn);
        again.push(QStringLiteral("phoenix"), "heartbeat", Json::object(), 1);
        QVERIFY(again.reply(1)["payload"]["status"] == "ok");
    }

    void wrongApiKeyIsClosed()
    {
        // An apikey the server does not know. The server may close during or just after the
        // handshake, so the constructor can return with the socket already closed.
        Socket socket(*m_standIn, QStringLiteral("wrong"));
        if (socket.isOpen())
            QVERIFY(waitFor(&socket.socket(), &QWebSocket::disconnected));
        // The close must carry the policy-violated code, not be a plain drop.
        QCOMPARE(socket.socket().closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }
};

// Runs the tests under a QCoreApplication, which gives QWebSocket the event loop it needs.
QTEST_GUILESS_MAIN(TestStandInRealtime)
#include "tst_standin_realtime.moc"
