// The stand-in's auth and table API over real sockets: PostgREST's statuses, texts and filter
// forms, and the row access rules that keep one user's rows from another.

#include "StandInTestCase.h"

#include <QTest>

using namespace quelmo::test;

namespace {

// The Accept media type that asks for one JSON object instead of an array; singleObjectReads sends
// it.
const QByteArray single = "application/vnd.pgrst.object+json";

} // namespace

class TestStandInRest : public StandInTestCase {
    Q_OBJECT

private slots:
    void printsWhatClientsNeed()
    {
        for (const char* key : {"BACKEND_URL", "ANON_KEY", "DOH_URL", "WS_HOST", "WS_ADDRESS", "WS_PORT", "CA_FILE",
                                "CONTROL_URL"})
            QVERIFY2(!m_standIn->value(QString::fromLatin1(key)).isEmpty(), key);
        // The DoH URL is https and ends with the dns-query path, including its trailing slash.
        QVERIFY(m_standIn->dohURL().startsWith(QLatin1String("https://")));
        QVERIFY(m_standIn->dohURL().endsWith(QLatin1String("/dns-query/")));
        QVERIFY(QFile::exists(m_standIn->caFile()));
        // The config text must hold a backendURL line and a caFile line with exactly the values
        // backendURL() and caFile() report, each ending in a newline.
        const QByteArray config = m_standIn->configText();
        QVERIFY(config.contains("backendURL=" + m_standIn->backendURL().toUtf8() + '\n'));
        QVERIFY(config.contains("caFile=" + m_standIn->caFile().toUtf8() + '\n'));
    }

    void apiKeyIsRequired()
    {
        // A missing key and a wrong key both give 401, and the message text tells them apart.
        Reply none = m_client->send("GET", QStringLiteral("/rest/v1/users"), {}, {}, {}, false);
        QCOMPARE(none.status, 401);
        QCOMPARE(none.message(), QStringLiteral("No API key found in request"));
        Reply wrong = m_client->send("GET", QStringLiteral("/rest/v1/users"), {}, {{"apikey", "nope"}}, {}, false);
        QCOMPARE(wrong.status, 401);
        QCOMPARE(wrong.message(), QStringLiteral("Invalid API key"));
    }

    void sessionLifecycle()
    {
        const User user = m_client->signUp();
        QVERIFY(!user.id.isEmpty());

        Reply me = m_client->get(QStringLiteral("/auth/v1/user"), user.accessToken);
        QCOMPARE(me.status, 200);
        // The auth user's id is authId. user.id is the users table row id, which
        // writesUpsertsAndConflicts compares separately.
        QCOMPARE(s(me.json()["id"]), user.authId);
        QCOMPARE(s(me.json()["app_metadata"]["provider"]), QStringLiteral("anonymous"));
        QVERIFY(me.json()["is_anonymous"] == Json(true));

        // Refresh tokens rotate: the used one is dead, the new one works.
        Reply refreshed = m_client->post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                         {{"refresh_token", user.refreshToken.toStdString()}});
        QCOMPARE(refreshed.status, 200);
        const QByteArray newRefresh = QByteArray::fromStdString(refreshed.json()["refresh_token"].get<std::string>());
        const QByteArray newAccess = QByteArray::fromStdString(refreshed.json()["access_token"].get<std::string>());
        QVERIFY(newRefresh != user.refreshToken);
        // Reusing the refresh token that was already rotated is refused with 400.
        QCOMPARE(m_client->post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                {{"refresh_token", user.refreshToken.toStdString()}}).status, 400);

        // A second session of the same user, then a global sign-out ends both.
        Reply again = m_client->post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                     {{"refresh_token", newRefresh.toStdString()}});
        // Rotating again from newRefresh yields lastRefresh.
        QCOMPARE(again.status, 200);
        const QByteArray lastRefresh = QByteArray::fromStdString(again.json()["refresh_token"].get<std::string>());
        // Logout is called with newAccess, which was issued before lastRefresh. With global scope
        // it must end lastRefresh too, and both the auth endpoint and the table API then refuse
        // newAccess.
        QCOMPARE(m_client->post(QStringLiteral("/auth/v1/logout?scope=global"), Json::object(), newAccess).status, 204);
        QCOMPARE(m_client->get(QStringLiteral("/auth/v1/user"), newAccess).status, 401);
        QCOMPARE(m_client->post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                {{"refresh_token", lastRefresh.toStdString()}}).status, 400);
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/users"), newAccess).status, 401);

        // A forged token is refused, not treated as anonymous.
        QByteArray forged = user.accessToken;
        // Replacing the last two characters with "xx" keeps the token's shape but changes its
        // content. The table read must then fail with 401 instead of falling back to the anonymous
        // role.
        forged.chop(2);
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/users"), forged + "xx").status, 401);
    }

    // Four rules of one user are read back through filters, orderings and limits; each query must
    // return exactly the listed domains in order.
    void filtersOrderAndLimit()
    {
        const User user = m_client->signUp();
        // The rows are written and filtered with the upper-case id, while the spaced query below
        // filters on the lower-case one. Both finding the rows shows that uuids are compared by
        // value, not by text.
        const QString upperId = user.id.toUpper();
        // "true" is given as a string and must be stored as a Boolean. The comma in the second
        // domain tests quoting inside in() lists.
        for (const char* domain : {"a.example", "b,comma.example", "c.example"})
            QVERIFY(!m_client->insert(QStringLiteral("custom_rules"),
                                      {{"user_id", str(upperId)}, {"domain", domain}, {"is_active", "true"}}, user).empty());
        // Only d.example has a favicon_url and is inactive; the ordering cases and the is_active
        // case rely on that.
        QVERIFY(!m_client->insert(QStringLiteral("custom_rules"),
                                  {{"user_id", str(upperId)}, {"domain", "d.example"}, {"is_active", false},
                                   {"favicon_url", "https://icons.example/d.png"}},
                                  user).empty());

        struct Case {
            QString query;
            QStringList domains;
        };
        const QString mine = QStringLiteral("/rest/v1/custom_rules?select=domain&user_id=eq.") + upperId;
        // is_active=eq.true drops the inactive d.example. In the in() case, %22 is a double quote,
        // which keeps the comma inside one value. With favicon_url desc.nullslast, d.example comes
        // first and the null rows follow by domain. Without nullslast, a descending order puts
        // nulls first, as in PostgreSQL, so limit 1 gives a.example.
        const QList<Case> cases = {
            {mine + QStringLiteral("&order=domain.asc"), {"a.example", "b,comma.example", "c.example", "d.example"}},
            {mine + QStringLiteral("&is_active=eq.true&order=domain.desc"), {"c.example", "b,comma.example", "a.example"}},
            {mine + QStringLiteral("&domain=in.(%22b,comma.example%22,c.example)&order=domain"),
             {"b,comma.example", "c.example"}},
            {mine + QStringLiteral("&order=favicon_url.desc.nullslast,domain.asc&limit=2"), {"d.example", "a.example"}},
            {mine + QStringLiteral("&order=favicon_url.desc,domain.asc&limit=1"), {"a.example"}},
            {mine + QStringLiteral("&created_at=gte.2000-01-01T00:00:00Z&order=domain&limit=1"), {"a.example"}},
            {mine + QStringLiteral("&created_at=gte.2999-01-01T00:00:00.5%2B02:00"), {}},
            {mine + QStringLiteral("&domain=eq.x'%20OR%20'1'='1"), {}},
        };
        // Each query runs as the user. The created_at cases compare timestamps as instants: a
        // bound in 2999 with fractional seconds and a +02:00 offset (%2B is +) matches nothing. A
        // value full of quotes is taken as one literal domain and matches no row.
        for (const Case& c : cases) {
            Reply r = m_client->get(c.query, user.accessToken);
            QVERIFY2(r.status == 200, qPrintable(c.query + QLatin1Char(' ') + QString::fromUtf8(r.body)));
            QStringList got;
            for (const Json& row : r.json()) {
                QCOMPARE(row.size(), std::size_t(1)); // only the selected column
                got << s(row["domain"]);
            }
            QVERIFY2(got == c.domains, qPrintable(c.query + QStringLiteral(" gave ") + got.join(QLatin1Char('|'))));
        }

        // Column lists may carry white space; Booleans come back typed.
        Reply spaced = m_client->get(QStringLiteral("/rest/v1/custom_rules?select=id,%20is_active&domain=eq.a.example&user_id=eq.")
                                         + user.id,
                                     user.accessToken);
        QVERIFY(spaced.json()[0]["is_active"] == Json(true));
        QVERIFY(spaced.json()[0].contains("id"));
    }

    void badRequestsGetPostgrestErrors()
    {
        const User user = m_client->signUp();
        struct Case {
            QByteArray verb;
            QString path;
            QByteArray body;
            int status;
            QString code;
        };
        // PGRST codes come from the REST layer and the five-character ones are PostgreSQL's. For
        // example, 42703 is an unknown column, and "id;drop" in order= is taken as one; 23502 is
        // the missing non-null domain. The 600-deep array must be refused as bad JSON, like a
        // truncated body.
        const QList<Case> cases = {
            {"GET", QStringLiteral("/rest/v1/nope"), {}, 404, QStringLiteral("PGRST205")},
            {"GET", QStringLiteral("/rest/v1/users?select=id,secret"), {}, 400, QStringLiteral("42703")},
            {"GET", QStringLiteral("/rest/v1/users?secret=eq.1"), {}, 400, QStringLiteral("42703")},
            {"GET", QStringLiteral("/rest/v1/users?id=eq.not-a-uuid"), {}, 400, QStringLiteral("22P02")},
            {"GET", QStringLiteral("/rest/v1/users?order=id;drop"), {}, 400, QStringLiteral("42703")},
            {"POST", QStringLiteral("/rest/v1/custom_rules"), "{\"user_id\":\"" + user.id.toUtf8() + "\",\"domain\":\"x\",\"bogus\":1}",
             400, QStringLiteral("PGRST204")},
            {"POST", QStringLiteral("/rest/v1/custom_rules"), "{\"user_id\":\"" + user.id.toUtf8() + "\",\"domain\":\"x\",\"is_active\":\"maybe\"}",
             400, QStringLiteral("22P02")},
            {"POST", QStringLiteral("/rest/v1/custom_rules"), "{\"user_id\":\"" + user.id.toUtf8() + "\"}", 400,
             QStringLiteral("23502")},
            {"POST", QStringLiteral("/rest/v1/custom_rules"), "{not json", 400, QStringLiteral("PGRST102")},
            {"POST", QStringLiteral("/rest/v1/custom_rules"), QByteArray(600, '[') + QByteArray(600, ']'), 400,
             QStringLiteral("PGRST102")},
        };
        for (const Case& c : cases) {
            Reply r = m_client->send(c.verb, c.path, c.body, {}, user.accessToken);
            QVERIFY2(r.status == c.status, qPrintable(c.path + QLatin1Char(' ') + QString::fromUtf8(r.body)));
            const Json j = r.json();
            QCOMPARE(s(j["code"]), c.code);
            // Every error body carries all four PostgREST keys, whatever the case.
            for (const char* key : {"code", "details", "hint", "message"})
                QVERIFY2(j.contains(key), key);
        }
    }

    void singleObjectReads()
    {
        const User user = m_client->signUp();
        const QString base = QStringLiteral("/rest/v1/custom_rules?user_id=eq.") + user.id;
        const QList<std::pair<QByteArray, QByteArray>> object = {{"Accept", single}};
        Reply none = m_client->get(base, user.accessToken, object);
        // With no rows, a single-object read gives 406 with PGRST116, and details states the
        // count, here 0.
        QCOMPARE(none.status, 406);
        QCOMPARE(none.message(), QStringLiteral("JSON object requested, multiple (or no) rows returned"));
        QCOMPARE(s(none.json()["code"]), QStringLiteral("PGRST116"));
        QCOMPARE(s(none.json()["details"]), QStringLiteral("The result contains 0 rows"));

        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(user.id)}, {"domain", "one.example"}}, user);
        Reply one = m_client->get(base, user.accessToken, object);
        QCOMPARE(one.status, 200);
        // One row comes back as a bare object, not a one-element array.
        QVERIFY(one.json().is_object());
        QCOMPARE(s(one.json()["domain"]), QStringLiteral("one.example"));

        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(user.id)}, {"domain", "two.example"}}, user);
        Reply two = m_client->get(base, user.accessToken, object);
        // Two rows give 406 again, with the count in details.
        QCOMPARE(two.status, 406);
        QCOMPARE(s(two.json()["details"]), QStringLiteral("The result contains 2 rows"));

        // A single-object PATCH that would touch two rows changes nothing.
        Reply patch = m_client->send("PATCH", base, "{\"is_active\":false}", object, user.accessToken);
        QCOMPARE(patch.status, 406);
        // No row matches is_active=false, so the refused PATCH left both rows active.
        QCOMPARE(m_client->get(base + QStringLiteral("&is_active=eq.false"), user.accessToken).json().size(), std::size_t(0));
    }

    void writesUpsertsAndConflicts()
    {
        // The display name is set at sign-up so that the upsert below can show it is kept.
        const User user = m_client->signUp(QStringLiteral("Kept Name"));
        const QString mine = QStringLiteral("/rest/v1/users?auth_id=eq.") + user.authId;
        const QString code = s(m_client->get(mine, user.accessToken).json()[0]["accountability_code"]);
        QVERIFY(!code.isEmpty());

        // Merge-duplicates writes only the given columns.
        Reply upsert = m_client->post(QStringLiteral("/rest/v1/users?on_conflict=auth_id"),
                                      {{"auth_id", str(user.authId.toUpper())}, {"email", ""}}, user.accessToken,
                                      {{"Prefer", "resolution=merge-duplicates"}});
        // The upsert finds the existing row by auth_id even though the id is sent in upper case.
        // Without return=representation, the 201 has an empty body.
        QCOMPARE(upsert.status, 201);
        QVERIFY(upsert.body.isEmpty());
        // Only email was written; display name, accountability code and row id are as before.
        const Json row = m_client->get(mine, user.accessToken).json()[0];
        QCOMPARE(s(row["display_name"]), QStringLiteral("Kept Name"));
        QCOMPARE(s(row["accountability_code"]), code);
        QCOMPARE(s(row["id"]), user.id);

        // notification_preferences: one row per user, replaced by upserts on user_id.
        for (bool value : {false, true}) {
            // Runs once with blocklist_changes false, then once with true. The second post hits
            // the same user_id and replaces the row, and return=representation makes the reply
            // carry that row.
            Reply r = m_client->post(QStringLiteral("/rest/v1/notification_preferences?on_conflict=user_id"),
                                     {{"user_id", str(user.id.toUpper())}, {"protection_alerts", true},
                                      {"blocklist_changes", value}, {"share_protection_alerts", true},
                                      {"share_blocklist_changes", true}},
                                     user.accessToken,
                                     {{"Prefer", "return=representation,resolution=merge-duplicates"}});
            QCOMPARE(r.status, 201);
            QVERIFY(r.json()[0]["blocklist_changes"] == Json(value));
        }
        // One row per user remains after both upserts.
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/notification_preferences?user_id=eq.") + user.id, user.accessToken)
                     .json().size(),
                 std::size_t(1));

        // A plain insert of an existing key is a conflict with the database's text.
        const User other = m_client->signUp();
        // pair names the same two users as link(user, other), with other's id in upper case. The
        // 409 below shows it collides with the partnership link made, even though the text
        // differs.
        const Json pair = {{"protected_id", str(other.id.toUpper())}, {"partner_id", str(user.id)}, {"status", "active"}};
        QVERIFY(!m_client->link(user, other).empty());
        Reply dup = m_client->post(QStringLiteral("/rest/v1/partnerships"), pair, user.accessToken);
        QCOMPARE(dup.status, 409);
        QCOMPARE(s(dup.json()["code"]), QStringLiteral("23505"));
        // The message starts with PostgreSQL's unique-violation text.
        QVERIFY(dup.message().startsWith(QLatin1String("duplicate key value violates unique constraint")));

        // An array insert is all or nothing.
        Reply batch = m_client->post(QStringLiteral("/rest/v1/custom_rules"),
                                     Json::array({{{"user_id", str(user.id)}, {"domain", "batch.example"}},
                                                  {{"user_id", str(user.id)}, {"domain", nullptr}}}),
                                     user.accessToken);
        // The second element's null domain fails the whole array, so the first element's domain is
        // never stored either.
        QCOMPARE(batch.status, 400);
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/custom_rules?domain=eq.batch.example"), user.accessToken).json().size(),
                 std::size_t(0));

        // Devices get the non-null filter_config default; PATCH and DELETE with representation.
        const Json device = m_client->insert(QStringLiteral("devices"),
                                             {{"user_id", str(user.id)}, {"agh_client_id", "c1"},
                                              {"tunnel_connected", "true"}, {"platform", "macos"}, {"device_name", "Mac"}},
                                             user);
        // The text "true" is stored as a Boolean, and filter_config is filled with its default, in
        // which safe_search is off.
        QVERIFY(device["tunnel_connected"] == Json(true));
        QVERIFY(device["filter_config"]["safe_search"]["enabled"] == Json(false));
        // The device id is upper-cased in the filter and still matched as a uuid.
        const QString byId = QStringLiteral("/rest/v1/devices?id=eq.") + s(device["id"]).toUpper();
        Reply patched = m_client->send("PATCH", byId, "{\"apns_token\":\"abc\"}", {{"Prefer", "return=representation"}},
                                       user.accessToken);
        // With return=representation, a PATCH answers 200 with an array of the changed rows.
        QCOMPARE(patched.status, 200);
        QCOMPARE(s(patched.json()[0]["apns_token"]), QStringLiteral("abc"));
        QCOMPARE(m_client->send("DELETE", byId, {}, {}, user.accessToken).status, 204);
        QCOMPARE(m_client->get(byId, user.accessToken).json().size(), std::size_t(0));
    }

    void rowAccessRules()
    {
        const User owner = m_client->signUp(QStringLiteral("Owner"));
        const User partner = m_client->signUp(QStringLiteral("Partner"));
        const Json device = m_client->insert(QStringLiteral("devices"), {{"user_id", str(owner.id)}}, owner);
        QVERIFY(!device.empty());
        const QString ownerDevices = QStringLiteral("/rest/v1/devices?user_id=eq.") + owner.id;
        // Counts the rows the path returns for that user's token.
        auto visible = [&](const QString& path, const User& as) { return m_client->get(path, as.accessToken).json().size(); };

        // Nothing for strangers or the anonymous role; writes as someone else are refused.
        QCOMPARE(visible(ownerDevices, partner), std::size_t(0));
        // With no token, the anonymous role sees none of the owner's devices.
        QCOMPARE(m_client->get(ownerDevices).json().size(), std::size_t(0));
        Reply forged = m_client->post(QStringLiteral("/rest/v1/custom_rules"),
                                      {{"user_id", str(owner.id)}, {"domain", "x.example"}}, partner.accessToken);
        // Writing a row for another user is refused with 403 and 42501, the insufficient-privilege
        // code.
        QCOMPARE(forged.status, 403);
        QCOMPARE(s(forged.json()["code"]), QStringLiteral("42501"));
        // The same write with no token is 401, not 403.
        QCOMPARE(m_client->post(QStringLiteral("/rest/v1/custom_rules"), {{"user_id", str(owner.id)}, {"domain", "x"}}).status,
                 401);

        // A partner finds a person by their exact code, and nothing else of theirs.
        const QString code = s(m_client->get(QStringLiteral("/rest/v1/users?auth_id=eq.") + owner.authId, owner.accessToken)
                                   .json()[0]["accountability_code"]);
        // The exact-code filter yields the one users row, while the same person looked up by id
        // yields none.
        QCOMPARE(visible(QStringLiteral("/rest/v1/users?accountability_code=eq.") + code, partner), std::size_t(1));
        QCOMPARE(visible(QStringLiteral("/rest/v1/users?id=eq.") + owner.id, partner), std::size_t(0));

        // A pending partnership shows no rows; an active one lets the partner read, never write.
        const Json link = m_client->insert(QStringLiteral("partnerships"),
                                           {{"protected_id", str(owner.id)}, {"partner_id", str(partner.id)},
                                            {"status", "pending"}},
                                           partner);
        QCOMPARE(visible(ownerDevices, partner), std::size_t(0));
        // Its status does not change through the table: an active one is made anew.
        const QString linkPath = QStringLiteral("/rest/v1/partnerships?id=eq.") + s(link["id"]);
        // Changing status through PATCH gives 403, so the partner cannot turn a pending
        // partnership active, and the device stays hidden.
        QCOMPARE(m_client->send("PATCH", linkPath, "{\"status\":\"active\"}", {}, partner.accessToken).status, 403);
        QCOMPARE(visible(ownerDevices, partner), std::size_t(0));
        // The partner may delete its own pending partnership, then insert an active one.
        QCOMPARE(m_client->send("DELETE", linkPath, {}, {}, partner.accessToken).status, 204);
        QVERIFY(!m_client->insert(QStringLiteral("partnerships"),
                                  {{"protected_id", str(owner.id)}, {"partner_id", str(partner.id)}, {"status", "active"}},
                                  partner)
                     .empty());
        // Once the partnership is active, the partner reads both the owner's device and the
        // owner's users row.
        QCOMPARE(visible(ownerDevices, partner), std::size_t(1));
        QCOMPARE(visible(QStringLiteral("/rest/v1/users?id=eq.") + owner.id, partner), std::size_t(1));
        // ... and the owner does not read the partner's rows in return.
        m_client->insert(QStringLiteral("devices"), {{"user_id", str(partner.id)}}, partner);
        // Reading goes one way only: the owner sees none of the partner's devices.
        QCOMPARE(visible(QStringLiteral("/rest/v1/devices?user_id=eq.") + partner.id, owner), std::size_t(0));

        Reply update = m_client->send("PATCH", ownerDevices, "{\"device_name\":\"taken\"}",
                                      {{"Prefer", "return=representation"}}, partner.accessToken);
        // The partner's PATCH matches no row it may write, so it gives 200 with an empty array.
        // Its DELETE gives 204 but removes nothing, as the owner's count shows.
        QCOMPARE(update.status, 200);
        QCOMPARE(update.json().size(), std::size_t(0));
        QCOMPARE(m_client->send("DELETE", ownerDevices, {}, {}, partner.accessToken).status, 204);
        QCOMPARE(visible(ownerDevices, owner), std::size_t(1));
        // The owner's device keeps its null device_name.
        QVERIFY(m_client->get(ownerDevices, owner.accessToken).json()[0]["device_name"].is_null());
    }

    // What a partner reads of a watched person's alerts, rules and services follows that
    // person's sharing switches; devices and the person's own reads never do.
    void partnersReadWhatIsShared_data()
    {
        QTest::addColumn<int>("preferences"); // -1: no row; else bit 0 protection, bit 1 blocklist
        QTest::addColumn<QStringList>("partnerSees");
        // Sorted, because seen() sorts what it returns. -1 (no row) and 3 give the same full list,
        // so a missing preferences row shares both kinds.
        const QStringList everything = {"app_uninstalled", "domain_blocked", "rule", "service", "tunnel_disabled"};
        QTest::newRow("no preferences row") << -1 << everything;
        QTest::newRow("shares both") << 3 << everything;
        // Protection sharing covers tunnel_disabled and app_uninstalled alerts. Blocklist sharing
        // covers domain_blocked alerts, custom rules and blocked services.
        QTest::newRow("protection only") << 1 << QStringList{"app_uninstalled", "tunnel_disabled"};
        QTest::newRow("blocklist only") << 2 << QStringList{"domain_blocked", "rule", "service"};
        QTest::newRow("shares nothing") << 0 << QStringList();
    }

    void partnersReadWhatIsShared()
    {
        QFETCH(int, preferences);
        QFETCH(QStringList, partnerSees);
        const User owner = m_client->signUp(QStringLiteral("Owner"));
        const User partner = m_client->signUp(QStringLiteral("Partner"));
        const User stranger = m_client->signUp(QStringLiteral("Stranger"));
        // The partner finds the owner by their code, then adds the partnership.
        const QString code = s(m_client->get(QStringLiteral("/rest/v1/users?select=accountability_code&id=eq.") + owner.id,
                                             owner.accessToken)
                                   .json()[0]["accountability_code"]);
        // The lookup by code follows the way a partner finds someone; its result is not checked.
        m_client->get(QStringLiteral("/rest/v1/users?select=id&accountability_code=eq.") + code, partner.accessToken);
        QVERIFY(!m_client->insert(QStringLiteral("partnerships"),
                                  {{"protected_id", str(owner.id)}, {"partner_id", str(partner.id)}, {"status", "active"}},
                                  partner)
                     .empty());
        // For -1 no row is written. Otherwise bit 0 becomes share_protection_alerts and bit 1
        // share_blocklist_changes, so 2 gives false and true.
        if (preferences >= 0)
            QVERIFY(!m_client->insert(QStringLiteral("notification_preferences"),
                                      {{"user_id", str(owner.id)}, {"share_protection_alerts", bool(preferences & 1)},
                                       {"share_blocklist_changes", bool(preferences & 2)}},
                                      owner)
                         .empty());
        // A device for the owner, which the partner must see whatever the preferences.
        m_client->insert(QStringLiteral("devices"), {{"user_id", str(owner.id)}}, owner);
        int alertsSeen = 0;
        for (const char* type : {"tunnel_disabled", "app_uninstalled", "domain_blocked"}) {
            const Json alert = m_client->insert(QStringLiteral("alerts"),
                                                {{"user_id", str(owner.id)}, {"alert_type", type}, {"severity", "info"}},
                                                owner);
            // Each alert gets a recipient row naming only the stranger, and the stranger still
            // must not read the alert.
            m_client->insert(QStringLiteral("alert_recipients"),
                             {{"alert_id", alert["id"]}, {"partner_id", str(stranger.id)}}, owner);
            // Counts the alerts the partner should read, which is also how many alert_recipients
            // rows the partner must see at the end. For "protection only" it ends at 2.
            alertsSeen += partnerSees.contains(QLatin1String(type));
        }
        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(owner.id)}, {"domain", "rule.example"}}, owner);
        m_client->insert(QStringLiteral("blocked_services"), {{"user_id", str(owner.id)}, {"service_id", "tiktok"}, {"service_name", "TikTok"}},
                         owner);

        // Lists what the given user reads of the owner's rows: each alert type, plus "rule" and
        // "service" when any custom rule or blocked service comes back. The list is sorted so it
        // compares with the data lists.
        auto seen = [&](const User& as) {
            QStringList out;
            const QString filter = QStringLiteral("&user_id=eq.") + owner.id;
            for (const Json& row : m_client->get(QStringLiteral("/rest/v1/alerts?select=alert_type") + filter, as.accessToken).json())
                out << s(row["alert_type"]);
            if (!m_client->get(QStringLiteral("/rest/v1/custom_rules?select=id") + filter, as.accessToken).json().empty())
                out << QStringLiteral("rule");
            if (!m_client->get(QStringLiteral("/rest/v1/blocked_services?select=id") + filter, as.accessToken).json().empty())
                out << QStringLiteral("service");
            out.sort();
            return out;
        };
        const QStringList everything = {"app_uninstalled", "domain_blocked", "rule", "service", "tunnel_disabled"};
        // The owner always reads all five.
        QCOMPARE(seen(owner), everything);
        QCOMPARE(seen(partner), partnerSees);
        // The stranger, named in every alert_recipients row, still reads none of them.
        QCOMPARE(seen(stranger), QStringList());
        const QString devices = QStringLiteral("/rest/v1/devices?user_id=eq.") + owner.id;
        QCOMPARE(m_client->get(devices, partner.accessToken).json().size(), std::size_t(1));
        QCOMPARE(m_client->get(devices, stranger.accessToken).json().size(), std::size_t(0));

        // Who else an alert went to is as hidden as the alert.
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/alert_recipients?select=alert_id"), partner.accessToken).json().size(),
                 std::size_t(alertsSeen));
    }

    void notesOnlyReachTheirReaders()
    {
        const User owner = m_client->signUp(QStringLiteral("Owner"));
        const User told = m_client->signUp(QStringLiteral("Told"));
        const User alsoTold = m_client->signUp(QStringLiteral("Also told"));
        const User watcher = m_client->signUp(QStringLiteral("Watcher"));
        // All three are linked to the owner, but only told and alsoTold become recipients of the
        // alert, so the watcher has the partnership alone.
        for (const User* p : {&told, &alsoTold, &watcher})
            QVERIFY(!m_client->link(*p, owner).empty());
        const Json alert = m_client->insert(QStringLiteral("alerts"),
                                            {{"user_id", str(owner.id)}, {"alert_type", "domain_blocked"},
                                             {"severity", "info"}},
                                            owner);
        const std::string alertId = alert["id"].get<std::string>();
        // Both recipient rows go in as one array insert.
        QCOMPARE(m_client->post(QStringLiteral("/rest/v1/alert_recipients"),
                                Json::array({{{"alert_id", alertId}, {"partner_id", str(told.id)}},
                                             {{"alert_id", alertId}, {"partner_id", str(alsoTold.id)}}}),
                                owner.accessToken).status,
                 201);
        // A note without recipient_id is for all of the alert's recipients.
        m_client->insert(QStringLiteral("alert_notes"),
                         {{"alert_id", alertId}, {"sender_id", str(owner.id)}, {"message", "to all"}}, owner);
        // A note with recipient_id names one recipient, told.
        m_client->insert(QStringLiteral("alert_notes"),
                         {{"alert_id", alertId}, {"sender_id", str(owner.id)}, {"recipient_id", str(told.id)},
                          {"message", "to told"}},
                         owner);

        const QString notes = QStringLiteral("/rest/v1/alert_notes?select=message&order=created_at&alert_id=eq.")
            + QString::fromStdString(alertId);
        auto messages = [&](const User& as) {
            QStringList out;
            for (const Json& row : m_client->get(notes, as.accessToken).json())
                out << s(row["message"]);
            out.sort();
            return out;
        };
        // Sorting means created_at order is not what is compared. The owner and told read both
        // notes, alsoTold only the shared one, and the watcher none.
        QCOMPARE(messages(owner), (QStringList{"to all", "to told"}));
        QCOMPARE(messages(told), (QStringList{"to all", "to told"}));
        QCOMPARE(messages(alsoTold), QStringList{"to all"});
        QCOMPARE(messages(watcher), QStringList());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestStandInRest)
#include "tst_standin_rest.moc"
