// Notes on alerts in the stand-in: who may write them through "send-alert-note", to whom, who
// reads them (tables and realtime alike), and the demo that `scripts/run --alerts` opens.

#include "StandInTestCase.h"

#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

#include <map>

using namespace quelmo::test;

class TestStandInAlertNotes : public StandInTestCase {
    Q_OBJECT

private slots:
    void whoMayWriteToWhom_data()
    {
        castAnAlert();
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<int>("status");
        QTest::newRow("owner to everyone told") << "owner" << "" << 200;
        QTest::newRow("owner to one told") << "owner" << "told" << 200;
        QTest::newRow("told to the owner") << "told" << "owner" << 200;
        QTest::newRow("told to another told") << "told" << "alsoTold" << 403;
        QTest::newRow("told to everyone told") << "told" << "" << 403;
        QTest::newRow("owner to itself") << "owner" << "owner" << 403;
        QTest::newRow("owner to a watcher it did not go to") << "owner" << "watcher" << 403;
        QTest::newRow("told to a stranger") << "told" << "stranger" << 403;
        QTest::newRow("a watcher it did not go to") << "watcher" << "owner" << 403;
        QTest::newRow("a stranger") << "stranger" << "owner" << 404;
    }

    void whoMayWriteToWhom()
    {
        QFETCH(QString, sender);
        QFETCH(QString, recipient);
        QFETCH(int, status);
        Json body{{"alert_id", str(m_alertId.toUpper())}, {"message", "note"}};
        if (!recipient.isEmpty())
            body["recipient_id"] = str(user(recipient).id.toUpper());
        QCOMPARE(m_client->post(QStringLiteral("/functions/v1/send-alert-note"), body, user(sender).accessToken).status, status);
        // The tables hold the same line.
        body["sender_id"] = str(user(sender).id);
        body.erase("message");
        body["message"] = "direct";
        const Reply direct = m_client->post(QStringLiteral("/rest/v1/alert_notes"), body, user(sender).accessToken);
        QCOMPARE(direct.status == 201, status == 200);
    }

    // A note to one partner reaches that partner, the owner and its author; a note to everyone
    // reaches everyone the alert went to. Over realtime the same.
    void readersOverRealtime()
    {
        castAnAlert();
        QWebSocket told;
        QWebSocket alsoTold;
        for (auto [socket, who] : {std::pair{&told, &m_told}, std::pair{&alsoTold, &m_alsoTold}}) {
            socket->open(QUrl(m_standIn->backendURL().replace(QStringLiteral("http"), QStringLiteral("ws"))
                              + QStringLiteral("/realtime/v1/websocket?apikey=") + m_standIn->anonKey() + QStringLiteral("&vsn=1.0.0")));
            QVERIFY(waitFor(socket, &QWebSocket::connected));
            const Json join{{"topic", "realtime:alert-notes-X"}, {"event", "phx_join"}, {"ref", "1"}, {"join_ref", "1"},
                            {"payload", {{"config", {{"postgres_changes", Json::array({{{"event", "INSERT"}, {"schema", "public"},
                                                                                         {"table", "alert_notes"}}})}}},
                                         {"access_token", who->accessToken.toStdString()}}}};
            socket->sendTextMessage(QString::fromStdString(join.dump()));
        }
        QStringList toldHeard;
        QStringList alsoHeard;
        auto listen = [](QWebSocket& socket, QStringList& heard) {
            QObject::connect(&socket, &QWebSocket::textMessageReceived, [&heard](const QString& text) {
                const Json m = Json::parse(text.toStdString(), nullptr, false);
                if (m.is_object() && m.value("event", "") == "postgres_changes")
                    heard << s(m["payload"]["data"]["record"]["message"]);
            });
        };
        listen(told, toldHeard);
        listen(alsoTold, alsoHeard);
        QTest::qWait(200); // both joined

        const QString function = QStringLiteral("/functions/v1/send-alert-note");
        for (const auto& [to, message] : {std::pair{QString(), "to all"}, std::pair{m_told.id, "to told"},
                                          std::pair{m_alsoTold.id, "to also told"}}) {
            Json body{{"alert_id", str(m_alertId)}, {"message", message}};
            if (!to.isEmpty())
                body["recipient_id"] = str(to);
            QCOMPARE(m_client->post(function, body, m_owner.accessToken).status, 200);
        }
        QTRY_COMPARE(alsoHeard, (QStringList{"to all", "to also told"}));
        QTRY_COMPARE(toldHeard, (QStringList{"to all", "to told"}));
    }

    void theDemoOpensTheSignInPagesUser()
    {
        const Reply own = m_client->control("POST", QStringLiteral("/control/demo/alerts"));
        QCOMPARE(own.status, 200);
        // The alert alone: the app names its people from their records, as its feeds do.
        const Json item = own.json();
        QCOMPARE(s(item["alert"]["alertType"]), QStringLiteral("tunnel_disabled"));
        QVERIFY(!item.contains("actorName") && !item.contains("recipients"));
        const Json partner = m_client->control("POST", QStringLiteral("/control/demo/alerts?open=partner")).json();
        QCOMPARE(s(partner["alert"]["domain"]), QStringLiteral("reddit.com"));
        const std::map<const Json*, std::size_t> noteCounts{{&item, 4}, {&partner, 3}};

        // Signed in through the web page, the user reads the notes of both alerts.
        const Reply page = m_client->get(QStringLiteral("/login?provider=google"));
        const QUrl callback(QString::fromUtf8(page.header("Location")));
        const QByteArray token = QUrlQuery(callback).queryItemValue(QStringLiteral("access_token")).toUtf8();
        for (const Json* opened : {&item, &partner}) {
            const Reply notes = m_client->get(QStringLiteral("/rest/v1/alert_notes?alert_id=eq.") + s((*opened)["alert"]["id"]), token);
            QCOMPARE(notes.status, 200);
            QCOMPARE(notes.json().size(), noteCounts.at(opened));
        }

        // The partner's activity comes from the computer it names, registered weeks before any
        // of it and switched on then (as a real device reports it), so the partner's screens have
        // a device, days to count and a protection run that spans them.
        const QString maya = s(partner["alert"]["userId"]);
        const Json devices = m_client->get(QStringLiteral("/rest/v1/devices?user_id=eq.") + maya, token).json();
        QCOMPARE(devices.size(), std::size_t(1));
        QCOMPARE(s(devices[0]["device_name"]), QStringLiteral("Work laptop"));
        QVERIFY(devices[0]["tunnel_connected"].get<bool>());
        const QDateTime registered = QDateTime::fromString(s(devices[0]["created_at"]), Qt::ISODateWithMs);
        const Json alerts =
            m_client->get(QStringLiteral("/rest/v1/alerts?order=created_at.asc&user_id=eq.") + maya, token).json();
        QCOMPARE(alerts.size(), std::size_t(2));
        QCOMPARE(s(alerts[0]["alert_type"]), QStringLiteral("tunnel_enabled"));
        QCOMPARE(QDateTime::fromString(s(alerts[0]["created_at"]), Qt::ISODateWithMs), registered);
        QVERIFY(registered.daysTo(QDateTime::fromString(s(alerts[1]["created_at"]), Qt::ISODateWithMs)) >= 14);
        for (const Json& alert : alerts) {
            QVERIFY(s(alert["alert_type"]) != QLatin1String("tunnel_disabled"));
            QCOMPARE(s(alert["device_id"]).toLower(), s(devices[0]["id"]).toLower());
        }
    }

private:
    // Owner's alert went to Told and Also told; Watcher watches Owner but was not told of it.
    void castAnAlert()
    {
        if (!m_alertId.isEmpty())
            return;
        m_owner = m_client->signUp(QStringLiteral("Owner"));
        m_told = m_client->signUp(QStringLiteral("Told"));
        m_alsoTold = m_client->signUp(QStringLiteral("Also told"));
        m_watcher = m_client->signUp(QStringLiteral("Watcher"));
        m_stranger = m_client->signUp(QStringLiteral("Stranger"));
        for (const User* p : {&m_told, &m_alsoTold, &m_watcher})
            QVERIFY(!m_client->link(*p, m_owner).empty());
        const Json alert = m_client->insert(QStringLiteral("alerts"),
                                            {{"user_id", str(m_owner.id)}, {"alert_type", "tunnel_disabled"}}, m_owner);
        m_alertId = s(alert["id"]);
        for (const User* p : {&m_told, &m_alsoTold})
            m_client->insert(QStringLiteral("alert_recipients"), {{"alert_id", str(m_alertId)}, {"partner_id", str(p->id)}},
                             m_owner);
    }

    const User& user(const QString& name) const
    {
        static const QHash<QString, const User TestStandInAlertNotes::*> people{
            {QStringLiteral("owner"), &TestStandInAlertNotes::m_owner}, {QStringLiteral("told"), &TestStandInAlertNotes::m_told},
            {QStringLiteral("alsoTold"), &TestStandInAlertNotes::m_alsoTold}, {QStringLiteral("watcher"), &TestStandInAlertNotes::m_watcher},
            {QStringLiteral("stranger"), &TestStandInAlertNotes::m_stranger}};
        return this->*people.value(name);
    }

    User m_owner;
    User m_told;
    User m_alsoTold;
    User m_watcher;
    User m_stranger;
    QString m_alertId;
};

QTEST_GUILESS_MAIN(TestStandInAlertNotes)
#include "tst_standin_alertnotes.moc"
