#include "BackendResult.h"
#include "Realtime.h"

#include <QCoroTask>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace quelmo;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// A Phoenix peer on Qt's WebSocket server: answers joins (or refuses them), heartbeats (unless
// told not to) and leaves, and keeps every message it receives.
class PhoenixPeer : public QObject {
public:
    PhoenixPeer() : m_server(QStringLiteral("peer"), QWebSocketServer::NonSecureMode)
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                ++connections;
                requestUrls << socket->requestUrl();
                m_current = socket;
                connect(socket, &QWebSocket::textMessageReceived, this,
                        [this, socket](const QString& text) { received(socket, text); });
            }
        });
    }

    QString backendURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    QList<json> messages(const QString& event) const
    {
        QList<json> found;
        for (const json& message : m_messages) {
            if (toQString(message["event"]) == event)
                found << message;
        }
        return found;
    }

    void send(const json& message) { m_current->sendTextMessage(QString::fromStdString(message.dump())); }

    int connections = 0;
    QList<QUrl> requestUrls;
    bool answerHeartbeats = true;
    QString refuseJoinWith;

private:
    void received(QWebSocket* socket, const QString& text)
    {
        const json message = json::parse(text.toStdString());
        m_messages << message;
        const QString event = toQString(message["event"]);
        json reply{{"topic", message["topic"]}, {"event", "phx_reply"}, {"ref", message["ref"]}};
        if (event == "phx_join") {
            json ids = json::array();
            int id = 100;
            for (const auto& binding : message["payload"]["config"]["postgres_changes"])
                ids.push_back(json{{"id", id++}, {"event", binding["event"]}, {"schema", binding["schema"]}, {"table", binding["table"]}});
            reply["payload"] = refuseJoinWith.isEmpty()
                ? json{{"status", "ok"}, {"response", json{{"postgres_changes", ids}}}}
                : json{{"status", "error"}, {"response", json{{"reason", refuseJoinWith.toStdString()}}}};
        } else if (event == "heartbeat" && answerHeartbeats) {
            reply["payload"] = json{{"status", "ok"}, {"response", json::object()}};
        } else if (event == "phx_leave") {
            reply["payload"] = json{{"status", "ok"}, {"response", json::object()}};
        } else {
            return;
        }
        socket->sendTextMessage(QString::fromStdString(reply.dump()));
    }

    QWebSocketServer m_server;
    QWebSocket* m_current = nullptr;
    QList<json> m_messages;
};

} // namespace

class RealtimeProtocolTest : public QObject {
    Q_OBJECT
private slots:
    void joinCarriesBindingsAndToken()
    {
        PhoenixPeer peer;
        RealtimeClient client(peer.backendURL(), QStringLiteral("anon+key"));
        client.setAccessToken(QStringLiteral("token-1"));
        RealtimeChannel* channel = client.channel(QStringLiteral("alerts-feed"));
        channel->onPostgresChanges(RealtimeEvent::Insert, "public", "alerts", [](const json&) {});
        channel->onPostgresChanges(RealtimeEvent::All, "public", "devices", [](const json&) {});
        QCOMPARE(QCoro::waitFor(channel->subscribe()), QString());

        QCOMPARE(peer.requestUrls.value(0).path(), QStringLiteral("/realtime/v1/websocket"));
        QCOMPARE(peer.requestUrls.value(0).query(QUrl::FullyDecoded), QStringLiteral("apikey=anon+key&vsn=1.0.0"));
        const json join = peer.messages("phx_join").value(0);
        QCOMPARE(toQString(join["topic"]), QStringLiteral("realtime:alerts-feed"));
        QVERIFY(join["join_ref"] == join["ref"]);
        QCOMPARE(toQString(join["payload"]["access_token"]), QStringLiteral("token-1"));
        QVERIFY(join["payload"]["config"]["postgres_changes"]
                == json::parse(R"([{"event":"INSERT","schema":"public","table":"alerts"},)"
                               R"({"event":"*","schema":"public","table":"devices"}])"));

        // A new token goes to the joined channel at once.
        client.setAccessToken(QStringLiteral("token-2"));
        QTRY_COMPARE(peer.messages("access_token").size(), 1);
        const json pushed = peer.messages("access_token").first();
        QCOMPARE(toQString(pushed["topic"]), QStringLiteral("realtime:alerts-feed"));
        QCOMPARE(toQString(pushed["payload"]["access_token"]), QStringLiteral("token-2"));
        QVERIFY(pushed["join_ref"] == join["ref"]);
    }

    void changesGoToTheirBindings()
    {
        PhoenixPeer peer;
        RealtimeClient client(peer.backendURL(), QStringLiteral("key"));
        RealtimeChannel* channel = client.channel(QStringLiteral("c"));
        QList<json> inserts, everything;
        channel->onPostgresChanges(RealtimeEvent::Insert, "public", "alerts", [&](const json& c) { inserts << c; });
        channel->onPostgresChanges(RealtimeEvent::All, "public", "devices", [&](const json& c) { everything << c; });
        QCOMPARE(QCoro::waitFor(channel->subscribe()), QString());

        // The server names the bindings by the ids it gave them; "new"/"old" become record/old_record.
        peer.send(json{{"topic", "realtime:c"}, {"event", "postgres_changes"}, {"ref", nullptr},
                       {"payload", {{"ids", {101}},
                                    {"data", {{"schema", "public"}, {"table", "devices"}, {"eventType", "UPDATE"},
                                              {"new", {{"id", "D"}, {"tunnel_connected", true}}},
                                              {"old", {{"id", "D"}}}}}}}});
        peer.send(json{{"topic", "realtime:c"}, {"event", "postgres_changes"}, {"ref", nullptr},
                       {"payload", {{"ids", {100}},
                                    {"data", {{"schema", "public"}, {"table", "alerts"}, {"type", "INSERT"},
                                              {"record", {{"id", "A"}}}, {"old_record", nullptr}}}}}});
        peer.send(json{{"topic", "realtime:other"}, {"event", "postgres_changes"}, {"ref", nullptr},
                       {"payload", {{"ids", {100}}, {"data", {{"type", "INSERT"}, {"record", {{"id", "X"}}}}}}}});
        QTRY_COMPARE(inserts.size(), 1);
        QTRY_COMPARE(everything.size(), 1);
        QCOMPARE(toQString(everything[0]["type"]), QStringLiteral("UPDATE"));
        QVERIFY(everything[0]["record"]["tunnel_connected"] == json(true));
        QCOMPARE(toQString(everything[0]["old_record"]["id"]), QStringLiteral("D"));
        QCOMPARE(toQString(inserts[0]["record"]["id"]), QStringLiteral("A"));
        QVERIFY(inserts[0]["old_record"] == json::object());
    }

    void refusedJoinReportsTheReason()
    {
        PhoenixPeer peer;
        peer.refuseJoinWith = QStringLiteral("Invalid JWT");
        RealtimeClient client(peer.backendURL(), QStringLiteral("key"));
        QCOMPARE(QCoro::waitFor(client.channel(QStringLiteral("c"))->subscribe()), QStringLiteral("Invalid JWT"));
    }

    // A screen that goes away while its channel joins: the join ends at once, and the channel's
    // two state changes of that moment (leaving, closed) wake the waiting join only once.
    void removingAChannelWhileItJoins()
    {
        PhoenixPeer peer;
        RealtimeClient client(peer.backendURL(), QStringLiteral("key"));
        RealtimeChannel* channel = client.channel(QStringLiteral("c"));
        auto joining = channel->subscribe();
        auto removing = client.removeChannel(channel);
        QCOMPARE(QCoro::waitFor(std::move(joining)), QStringLiteral("The channel was closed."));
        QCoro::waitFor(std::move(removing));
        QTest::qWait(50); // whatever was queued for the finished join is delivered now
        QVERIFY(client.channels().isEmpty());
        QVERIFY(!client.isConnected());
    }

    void heartbeatsAndDeadConnections()
    {
        PhoenixPeer peer;
        RealtimeClient client(peer.backendURL(), QStringLiteral("key"));
        client.heartbeatInterval = 200ms;
        client.reconnectDelays = {50ms};
        RealtimeChannel* channel = client.channel(QStringLiteral("c"));
        QCOMPARE(QCoro::waitFor(channel->subscribe()), QString());

        QTRY_VERIFY(peer.messages("heartbeat").size() >= 3);
        const auto beats = peer.messages("heartbeat");
        QCOMPARE(toQString(beats[0]["topic"]), QStringLiteral("phoenix"));
        QVERIFY(beats[0]["ref"] != beats[1]["ref"]);
        QCOMPARE(peer.connections, 1); // answered: the connection stays

        // Unanswered, the connection is given up, opened again and the channel joined again.
        peer.answerHeartbeats = false;
        QTRY_COMPARE_WITH_TIMEOUT(peer.connections, 2, 5000);
        peer.answerHeartbeats = true;
        QTRY_COMPARE_WITH_TIMEOUT(peer.messages("phx_join").size(), 2, 5000);
        QTRY_COMPARE(channel->state(), RealtimeChannel::State::Joined);

        // Removal leaves the channel and closes the connection.
        QCoro::waitFor(client.removeChannel(channel));
        QCOMPARE(peer.messages("phx_leave").size(), 1);
        QTRY_VERIFY(!client.isConnected());
        QVERIFY(client.channels().isEmpty());
    }
};

QTEST_GUILESS_MAIN(RealtimeProtocolTest)
#include "tst_realtimeprotocol.moc"
