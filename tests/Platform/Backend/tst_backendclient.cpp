#include "BackendClient.h"
#include "KeychainFile.h"
#include "StandInProcess.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

using namespace quelmo;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

QString text(const json& value)
{
    return toQString(value);
}

// A signed-in anonymous user with a row in users.
struct TestUser {
    std::unique_ptr<BackendClient> client;
    QString authId;
    QString userId;   // the users row id
};

} // namespace

class BackendClientTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::StandInProcess> m_standIn;
    int m_clients = 0;
    // Keychain items of this run only: the test home outlives runs.
    const QString m_run = QUuid::createUuid().toString(QUuid::WithoutBraces);

    QString account(int n) const { return QStringLiteral("test-%1-%2").arg(m_run).arg(n); }

    std::unique_ptr<BackendClient> newClient()
    {
        return std::make_unique<BackendClient>(m_standIn->backendURL(), m_standIn->anonKey(), account(++m_clients));
    }

    TestUser signUp()
    {
        TestUser user;
        user.client = newClient();
        const auto session = QCoro::waitFor(user.client->auth().signInAnonymously());
        if (!session.ok())
            qFatal("anonymous sign-in failed: %s", qPrintable(session.error));
        user.authId = session.value->user.id;
        const auto row = QCoro::waitFor(user.client->from("users")
                                            .upsert(json{{"auth_id", user.authId.toStdString()},
                                                         {"display_name", "Guest"},
                                                         {"is_guest", "true"}},
                                                    "auth_id")
                                            .select()
                                            .single()
                                            .execute());
        if (!row.ok())
            qFatal("users upsert failed: %s", qPrintable(row.error));
        user.userId = text(row.json["id"]);
        return user;
    }

    static BackendResult run(const QueryBuilder& query) { return QCoro::waitFor(query.execute()); }

    // Posts to the stand-in's control API.
    void control(const QByteArray& path)
    {
        HttpSession session(5s, 10s);
        const auto response =
            QCoro::waitFor(session.post(QNetworkRequest(QUrl(m_standIn->controlURL() + QString::fromLatin1(path))), {}));
        QVERIFY2(response.isSuccess(), qPrintable(QString::number(response.status) + response.errorString));
    }

private slots:
    void initTestCase()
    {
        m_standIn = std::make_unique<test::StandInProcess>();
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
        HttpSession::addTrustedCaFile(m_standIn->caFile());
    }

    void cleanupTestCase() { m_standIn.reset(); }

    void anonymousSessionIsStoredRestoredAndEndedEverywhere()
    {
        auto client = newClient();
        QVERIFY(!QCoro::waitFor(client->auth().session()).ok());

        QSignalSpy changed(&client->auth(), &AuthClient::sessionChanged);
        const auto signedIn = QCoro::waitFor(client->auth().signInAnonymously());
        QVERIFY2(signedIn.ok(), qPrintable(signedIn.error));
        const Session session = *signedIn.value;
        QVERIFY(session.user.isAnonymous);
        QVERIFY(!QUuid(session.user.id).isNull());
        QVERIFY(session.user.appMetadata.is_object());
        QVERIFY(changed.count() >= 1);
        QCOMPARE(*QCoro::waitFor(client->auth().accessToken()).value, session.accessToken);

        // Kept in the keychain (not in shared settings); a new client on the same item restores it.
        const QString item = account(m_clients);
        const auto stored = KeychainFile(KeychainFile::defaultPath()).read(BackendClient::keychainService, item);
        QVERIFY(stored && stored->contains(session.refreshToken.toUtf8()));
        BackendClient restored(m_standIn->backendURL(), m_standIn->anonKey(), item);
        const auto again = QCoro::waitFor(restored.auth().session());
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(again.value->user.id, session.user.id);

        // An expired session is renewed on the next read, once for readers that come together
        // (the server takes each refresh token once).
        restored.auth().setClock([expiry = again.value->expiresAt] { return expiry; });
        auto first = restored.auth().session();
        auto second = restored.auth().session();
        const auto renewed = QCoro::waitFor(first);
        const auto renewedToo = QCoro::waitFor(second);
        QVERIFY2(renewed.ok(), qPrintable(renewed.error));
        QVERIFY2(renewedToo.ok(), qPrintable(renewedToo.error));
        QVERIFY(renewed.value->refreshToken != session.refreshToken);
        QCOMPARE(renewedToo.value->refreshToken, renewed.value->refreshToken);
        QCOMPARE(renewed.value->user.id, session.user.id);

        // Global sign-out ends the other client's session at the server too.
        QCOMPARE(QCoro::waitFor(client->auth().signOut()), QString());
        QVERIFY(!QCoro::waitFor(client->auth().session()).ok());
        QVERIFY(!KeychainFile(KeychainFile::defaultPath()).read(BackendClient::keychainService, item));
        const auto refused = QCoro::waitFor(restored.auth().refreshSession());
        QVERIFY(!refused.ok());
        QVERIFY(!restored.auth().currentSession());
    }

    void setSessionFromTokens()
    {
        auto source = newClient();
        const auto original = QCoro::waitFor(source->auth().signInAnonymously());
        QVERIFY(original.ok());

        auto client = newClient();
        const auto adopted =
            QCoro::waitFor(client->auth().setSession(original.value->accessToken, original.value->refreshToken));
        QVERIFY2(adopted.ok(), qPrintable(adopted.error));
        QCOMPARE(adopted.value->user.id, original.value->user.id);
        QCOMPARE(adopted.value->accessToken, original.value->accessToken);

        const auto bad = QCoro::waitFor(newClient()->auth().setSession(QStringLiteral("x.y.z"), QStringLiteral("nope")));
        QVERIFY(!bad.ok());
        QVERIFY(!bad.error.isEmpty());
    }

    void queriesWithEveryFilterForm()
    {
        TestUser user = signUp();
        BackendClient& client = *user.client;
        const std::string uid = user.userId.toStdString();
        const json devices = json::array({
            json{{"user_id", uid}, {"device_name", "old"}, {"platform", "macos"}, {"last_seen", "2026-01-01T10:00:00Z"},
                 {"created_at", "2026-01-01T00:00:00Z"}},
            json{{"user_id", uid}, {"device_name", "never seen"}, {"platform", "ios"},
                 {"created_at", "2026-02-01T00:00:00Z"}},
            json{{"user_id", uid}, {"device_name", "new & shiny+"}, {"platform", "macos"},
                 {"last_seen", "2026-03-01T10:00:00Z"}, {"created_at", "2026-03-01T00:00:00Z"}},
        });
        const auto inserted = run(client.from("devices").insert(devices).select("id, device_name"));
        QVERIFY2(inserted.ok(), qPrintable(inserted.error));
        QCOMPARE(inserted.json.size(), 3u);
        QCOMPARE(inserted.json[0].size(), 2u); // only the selected columns

        const auto ordered = run(client.from("devices").select("device_name").eq("user_id", user.userId)
                                     .order("last_seen", false, false));
        QVERIFY2(ordered.ok(), qPrintable(ordered.error));
        QStringList names;
        for (const auto& row : ordered.json)
            names << text(row["device_name"]);
        QCOMPARE(names, (QStringList{"new & shiny+", "old", "never seen"}));

        const auto filtered = run(client.from("devices").select("device_name").eq("user_id", user.userId)
                                      .in("platform", {"macos", "windows"}).gte("created_at", "2026-02-15T00:00:00Z"));
        QVERIFY2(filtered.ok(), qPrintable(filtered.error));
        QCOMPARE(filtered.json.size(), 1u);
        QCOMPARE(text(filtered.json[0]["device_name"]), QStringLiteral("new & shiny+"));

        // Text with '&', '=', '+' and spaces matches itself and adds no filter.
        const auto exact = run(client.from("devices").select("device_name").eq("device_name", "new & shiny+"));
        QCOMPARE(exact.json.size(), 1u);
        const auto smuggled = run(client.from("devices").select("device_name").eq("device_name", "x&user_id=eq." + user.userId));
        QVERIFY(smuggled.ok());
        QCOMPARE(smuggled.json.size(), 0u);

        const auto limited = run(client.from("devices").select("*").eq("user_id", user.userId).order("created_at").limit(2));
        QCOMPARE(limited.json.size(), 2u);
        QCOMPARE(text(limited.json[0]["device_name"]), QStringLiteral("old"));
    }

    void sharedByThreads()
    {
        TestUser user = signUp();
        std::atomic<int> answered{0};
        const auto work = [&] {
            for (int i = 0; i < 3; ++i) {
                const auto row = QCoro::waitFor(
                    user.client->from("users").select("id").eq("auth_id", user.authId).single().execute());
                if (row.ok() && text(row.json["id"]) == user.userId)
                    ++answered;
            }
        };
        std::unique_ptr<QThread> first(QThread::create(work));
        std::unique_ptr<QThread> second(QThread::create(work));
        first->start();
        second->start();
        work();
        QVERIFY(first->wait(60000));
        QVERIFY(second->wait(60000));
        QCOMPARE(answered.load(), 9);
    }

    void singleRows_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("rows");
        QTest::newRow("none") << "none" << 0;
        QTest::newRow("one") << "ios" << 1;
        QTest::newRow("two") << "macos" << 2;
    }
    void singleRows()
    {
        QFETCH(QString, platform);
        QFETCH(int, rows);
        TestUser user = signUp();
        const std::string uid = user.userId.toStdString();
        QVERIFY(run(user.client->from("devices").insert(json::array({
                                                            json{{"user_id", uid}, {"platform", "macos"}},
                                                            json{{"user_id", uid}, {"platform", "macos"}},
                                                            json{{"user_id", uid}, {"platform", "ios"}},
                                                        })))
                    .ok());
        const auto query = [&] { return user.client->from("devices").select().eq("user_id", user.userId).eq("platform", platform); };

        const auto single = run(query().single());
        const auto maybe = run(query().maybeSingle());
        if (rows == 1) {
            QVERIFY2(single.ok(), qPrintable(single.error));
            QVERIFY(single.json.is_object());
            QCOMPARE(text(single.json["platform"]), platform);
            QVERIFY(maybe.json == single.json);
        } else {
            QCOMPARE(single.status, 406);
            QVERIFY2(single.error.contains("JSON object requested, multiple (or no) rows returned"), qPrintable(single.error));
            QCOMPARE(maybe.ok(), rows == 0);
            if (rows == 0)
                QVERIFY(maybe.json.is_null());
            else
                QVERIFY(maybe.error.contains("JSON object requested, multiple (or no) rows returned"));
        }
    }

    void upsertMergesUpdateAndDelete()
    {
        TestUser user = signUp();
        BackendClient& client = *user.client;
        const auto merged = run(client.from("users")
                                    .upsert(json{{"auth_id", user.authId.toStdString()}, {"display_name", "Renamed"}},
                                            "auth_id")
                                    .select()
                                    .single());
        QVERIFY2(merged.ok(), qPrintable(merged.error));
        QCOMPARE(text(merged.json["id"]), user.userId);           // same row
        QCOMPARE(text(merged.json["display_name"]), QStringLiteral("Renamed"));
        QVERIFY(merged.json["is_guest"] == json(true)); // kept from the first write

        const auto rule = run(client.from("custom_rules")
                                  .insert(json{{"user_id", user.userId.toStdString()}, {"domain", "example.com"}, {"is_active", true}})
                                  .select()
                                  .single());
        QVERIFY2(rule.ok(), qPrintable(rule.error));
        const QString ruleId = text(rule.json["id"]);

        const auto updated = run(client.from("custom_rules").update(json{{"is_active", false}}).eq("id", ruleId.toUpper()));
        QVERIFY2(updated.ok(), qPrintable(updated.error));
        QVERIFY(updated.json.is_null()); // no body asked for
        QVERIFY(run(client.from("custom_rules").select("is_active").eq("id", ruleId).single()).json["is_active"] == json(false));

        const auto deleted = run(client.from("custom_rules").deleteRows().eq("id", ruleId.toUpper()));
        QVERIFY2(deleted.ok(), qPrintable(deleted.error));
        QCOMPARE(run(client.from("custom_rules").select().eq("id", ruleId)).json.size(), 0u);
    }

    void accessRulesHideOtherUsersUntilAnActivePartnership()
    {
        TestUser owner = signUp();
        TestUser partner = signUp();
        QVERIFY(run(owner.client->from("custom_rules")
                        .insert(json{{"user_id", owner.userId.toStdString()}, {"domain", "private.example"}}))
                    .ok());
        const auto ownersRules = [&] {
            return run(partner.client->from("custom_rules").select().eq("user_id", owner.userId)).json.size();
        };
        QCOMPARE(ownersRules(), 0u);

        // Writing as someone else is refused.
        const auto forged = run(partner.client->from("custom_rules")
                                    .insert(json{{"user_id", owner.userId.toStdString()}, {"domain", "forged.example"}}));
        QVERIFY(!forged.ok());
        QVERIFY(!forged.error.isEmpty());

        // A partner is added through the owner's code: the partner looks it up, then inserts the row.
        const json pair{{"protected_id", owner.userId.toStdString()}, {"partner_id", partner.userId.toStdString()},
                        {"status", "pending"}};
        const auto code = run(owner.client->from("users").select("accountability_code").eq("id", owner.userId).single());
        QVERIFY2(code.ok(), qPrintable(code.error));
        QVERIFY(run(partner.client->from("users").select("id").eq("accountability_code", text(code.json["accountability_code"]))
                        .single())
                    .ok());
        const auto invited = run(partner.client->from("partnerships").insert(pair).select().single());
        QVERIFY2(invited.ok(), qPrintable(invited.error));
        QCOMPARE(ownersRules(), 0u); // pending is not enough

        const auto twice = run(partner.client->from("partnerships").insert(pair));
        QVERIFY(twice.error.contains("duplicate") || twice.error.contains("unique"));

        // A partnership's status does not change through the table: an active one is made anew.
        QVERIFY(!run(partner.client->from("partnerships").update(json{{"status", "active"}}).eq("id", text(invited.json["id"]))).ok());
        QCOMPARE(ownersRules(), 0u);
        QVERIFY(run(partner.client->from("partnerships").deleteRows().eq("id", text(invited.json["id"]))).ok());
        json active = pair;
        active["status"] = "active";
        QVERIFY(run(partner.client->from("partnerships").insert(active)).ok());
        QCOMPARE(ownersRules(), 1u);
    }

    void realtimeChangesReachTheChannel()
    {
        TestUser user = signUp();
        BackendClient& client = *user.client;
        RealtimeChannel* channel = client.channel("rules-" + user.userId);
        QCOMPARE(client.channel("rules-" + user.userId), channel);

        QList<json> all;
        QList<json> inserts;
        channel->onPostgresChanges(RealtimeEvent::All, "public", "custom_rules", [&](const json& c) { all << c; });
        channel->onPostgresChanges(RealtimeEvent::Insert, "public", "custom_rules", [&](const json& c) { inserts << c; });
        const QString joined = QCoro::waitFor(channel->subscribe());
        QVERIFY2(joined.isEmpty(), qPrintable(joined));

        QElapsedTimer clock;
        clock.start();
        const auto rule = run(client.from("custom_rules")
                                  .insert(json{{"user_id", user.userId.toStdString()}, {"domain", "live.example"}})
                                  .select()
                                  .single());
        QVERIFY(rule.ok());
        QTRY_COMPARE_WITH_TIMEOUT(all.size(), 1, 5000);
        qInfo("insert reached the channel after %lld ms", clock.elapsed());
        QCOMPARE(inserts.size(), 1);
        QCOMPARE(text(all[0]["type"]), QStringLiteral("INSERT"));
        QCOMPARE(text(all[0]["record"]["domain"]), QStringLiteral("live.example"));

        const QString id = text(rule.json["id"]);
        QVERIFY(run(client.from("custom_rules").update(json{{"domain", "changed.example"}}).eq("id", id)).ok());
        QTRY_COMPARE_WITH_TIMEOUT(all.size(), 2, 5000);
        QCOMPARE(text(all[1]["type"]), QStringLiteral("UPDATE"));
        QCOMPARE(text(all[1]["record"]["domain"]), QStringLiteral("changed.example"));
        QCOMPARE(text(all[1]["old_record"]["id"]).toLower(), id.toLower());

        QVERIFY(run(client.from("custom_rules").deleteRows().eq("id", id)).ok());
        QTRY_COMPARE_WITH_TIMEOUT(all.size(), 3, 5000);
        QCOMPARE(text(all[2]["type"]), QStringLiteral("DELETE"));
        QCOMPARE(text(all[2]["old_record"]["id"]).toLower(), id.toLower());
        QCOMPARE(inserts.size(), 1);

        // Removed: forgotten under its name, nothing more arrives, the connection closes.
        QCoro::waitFor(client.removeChannel(channel));
        QVERIFY(client.realtime().channels().isEmpty());
        QTRY_VERIFY(!client.realtime().isConnected());
        QVERIFY(run(client.from("custom_rules").insert(json{{"user_id", user.userId.toStdString()}, {"domain", "after.example"}})).ok());
        QTest::qWait(300);
        QCOMPARE(all.size(), 3);
    }

    void realtimeReconnectsAndRejoins()
    {
        TestUser user = signUp();
        BackendClient& client = *user.client;
        client.realtime().reconnectDelays = {100ms, 200ms};
        RealtimeChannel* channel = client.channel("reconnect");
        QList<json> changes;
        channel->onPostgresChanges(RealtimeEvent::Insert, "public", "custom_rules", [&](const json& c) { changes << c; });
        QCOMPARE(QCoro::waitFor(channel->subscribe()), QString());

        QSignalSpy disconnected(&client.realtime(), &RealtimeClient::disconnected);
        QSignalSpy connected(&client.realtime(), &RealtimeClient::connected);
        control("/control/realtime/drop");
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(channel->state(), RealtimeChannel::State::Joined, 5000);

        // A renewed token goes to the joined channel; changes keep arriving.
        QVERIFY(QCoro::waitFor(client.auth().refreshSession()).ok());
        QVERIFY(run(client.from("custom_rules").insert(json{{"user_id", user.userId.toStdString()}, {"domain", "again.example"}})).ok());
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 5000);
        QCOMPARE(text(changes[0]["record"]["domain"]), QStringLiteral("again.example"));
        QCoro::waitFor(client.removeChannel(channel));
    }

    void realtimeShowsOnlyReadableRows()
    {
        TestUser owner = signUp();
        TestUser stranger = signUp();
        RealtimeChannel* channel = stranger.client->channel("watch");
        QList<json> seen;
        channel->onPostgresChanges(RealtimeEvent::All, "public", "custom_rules", [&](const json& c) { seen << c; });
        QCOMPARE(QCoro::waitFor(channel->subscribe()), QString());
        QVERIFY(run(owner.client->from("custom_rules").insert(json{{"user_id", owner.userId.toStdString()}, {"domain", "secret.example"}})).ok());
        QVERIFY(run(stranger.client->from("custom_rules").insert(json{{"user_id", stranger.userId.toStdString()}, {"domain", "mine.example"}})).ok());
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 5000);
        QTest::qWait(200);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(text(seen[0]["record"]["domain"]), QStringLiteral("mine.example"));
        QCoro::waitFor(stranger.client->removeChannel(channel));
    }
};

QTEST_GUILESS_MAIN(BackendClientTest)
#include "tst_backendclient.moc"
