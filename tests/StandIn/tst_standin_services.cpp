// The stand-in's Edge Functions, filtering resolver, command server, control API, sign-in page
// and favicons, each over its real socket.

#include "DnsWire.h"
#include "StandInTestCase.h"

#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

using namespace quelmo::test;

namespace {

// Parsed view of a DNS reply that keeps only the header fields and trailing bytes these checks
// compare.
struct DnsAnswer {
    // Stays -1 when readAnswer rejects the message, so a short or mismatched reply fails every
    // comparison against a real response code such as 0 or 5.
    int rcode = -1;
    int answers = 0;
    QByteArray lastRdata;
};

// Reads the response code from the low four bits of byte 3 and the answer count from bytes 6 and 7
// (big-endian) of the standard DNS header, then takes the last rdataSize bytes as the answer data.
// This assumes the one answer's data ends the message; with several answers, lastRdata holds only
// the final one. Example: count bytes 00 01 and an A answer give answers 1 and its four address
// bytes.
DnsAnswer readAnswer(const QByteArray& m, int rdataSize)
{
    DnsAnswer a;
    // Twelve bytes is the fixed DNS header size; the first two bytes are the message ID, and a
    // reply whose ID is not 0x1234 is left unparsed.
    if (m.size() < 12 || m.left(2) != QByteArray::fromHex("1234"))
        return a;
    a.rcode = quint8(m[3]) & 0x0f;
    a.answers = (quint8(m[6]) << 8) | quint8(m[7]);
    // With zero answers lastRdata stays empty, which is what the no-answer cases rely on.
    if (a.answers > 0)
        a.lastRdata = m.right(rdataSize);
    return a;
}

} // namespace

class TestStandInServices : public StandInTestCase {
    Q_OBJECT

private slots:
    // Provisions a resolver client, ties it to a device row, then pushes domains, services and
    // filters in three separate calls. The held state ends with all three, so an update naming one
    // field leaves the other fields as they were.
    void provisionAndUpdateTheResolver()
    {
        const User user = m_client->signUp();
        const User other = m_client->signUp();
        // With no bearer token the provision function answers 401.
        QCOMPARE(m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object()).status, 401);
        const Reply provisioned = m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object(),
                                                 user.accessToken);
        QCOMPARE(provisioned.status, 200);
        const QString clientId = s(provisioned.json()["client_id"]);
        QVERIFY(!clientId.isEmpty());
        // A second provision for the same user hands out a new client id rather than the first one
        // again.
        QVERIFY(s(m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object(), user.accessToken)
                      .json()["client_id"])
                != clientId);

        const Json device = m_client->insert(QStringLiteral("devices"),
                                             {{"user_id", str(user.id)}, {"agh_client_id", str(clientId)},
                                              {"tunnel_connected", "true"}, {"platform", "macos"}},
                                             user);
        // Upper-cased form of the row's id; the update calls and the row lookup below all use this
        // form.
        const std::string deviceId = s(device["id"]).toUpper().toStdString();
        const QString update = QStringLiteral("/functions/v1/agh-update-client");

        // "Blocked.Example." with capitals and a trailing dot must come back as "blocked.example",
        // so the held list is normalised rather than kept as sent.
        Reply domains = m_client->post(update, {{"device_id", deviceId},
                                                {"blocked_domains", {"Blocked.Example.", "x.test"}},
                                                {"lockdown_toggle", true}},
                                       user.accessToken);
        QCOMPARE(domains.status, 200);
        Reply services = m_client->post(update, {{"device_id", deviceId}, {"blocked_services", {"youtube"}}},
                                        user.accessToken);
        QCOMPARE(services.status, 200);
        Reply filters = m_client->post(update, {{"device_id", deviceId}, {"filter_config", device["filter_config"]}},
                                       user.accessToken);
        QCOMPARE(filters.status, 200);

        // The control API shows what the resolver holds for a client id, apart from the database
        // rows.
        const Json held = m_client->control("GET", QStringLiteral("/control/resolver/") + clientId).json();
        QVERIFY(held["blocked_domains"] == Json({"blocked.example", "x.test"}));
        QVERIFY(held["blocked_services"] == Json({"youtube"}));
        QVERIFY(held["lockdown"] == true);
        QVERIFY(held["filter_config"] == device["filter_config"]);
        // The device row follows the lockdown switch.
        const Json row = m_client->get(QStringLiteral("/rest/v1/devices?id=eq.") + QString::fromStdString(deviceId),
                                       user.accessToken).json()[0];
        QVERIFY(row["lockdown_enabled"] == true && row["lockdown_enabled_at"].is_string());

        // Only the owner of the device may change it; a bad body changes nothing.
        QCOMPARE(m_client->post(update, {{"device_id", deviceId}, {"blocked_domains", Json::array()}}, other.accessToken).status,
                 403);
        // A non-array blocked_domains and an empty device_id are each 400; the check after them
        // shows that neither these nor the 403 changed the two stored domains.
        QCOMPARE(m_client->post(update, {{"device_id", deviceId}, {"blocked_domains", "all"}}, user.accessToken).status, 400);
        QCOMPARE(m_client->post(update, {{"device_id", ""}, {"blocked_domains", Json::array()}}, user.accessToken).status,
                 400);
        QVERIFY(m_client->control("GET", QStringLiteral("/control/resolver/") + clientId).json()["blocked_domains"].size()
                == 2);

        // Passed to resolverAnswers, which stops at once when this test did not run first.
        m_clientId = clientId;
    }

    void resolverAnswers()
    {
        QVERIFY2(!m_clientId.isEmpty(), "needs provisionAndUpdateTheResolver");
        const QString url = m_standIn->dohURL() + m_clientId;
        // Each query goes by POST with the DNS wire-format content type; the GET form is tried
        // separately below.
        auto ask = [&](const QByteArray& name, quint16 type) {
            return m_client->send("POST", url, dnsQuery(name, type), {{"Content-Type", "application/dns-message"}}, {},
                                  false);
        };
        // One resolver query and its expected reply; rcode 0 is success and 5 is the DNS REFUSED
        // code.
        struct Case {
            QByteArray name;
            quint16 type;
            int rcode;
            QByteArray rdata; // empty = no answer
        };
        const QList<Case> cases = {
            {"blocked.example", 1, 0, QByteArray(4, '\0')},
            {"www.BLOCKED.example", 28, 0, QByteArray(16, '\0')},
            {"notblocked.example", 1, 5, {}},
            {"sub.x.test", 1, 0, QByteArray(4, '\0')},
            {"m.youtube.com", 1, 0, QByteArray(4, '\0')}, // the blocked service's domain
            {"app.quelmo.test", 1, 0, QByteArray::fromHex("7f000001")},
            {"app.quelmo.test", 28, 0, QByteArray::fromHex("00000000000000000000000000000001")},
            {"app.quelmo.test", 16, 0, {}},
            {m_standIn->wsHost().toUtf8(), 1, 0, QByteArray::fromHex("7f000001")},
        };
        for (const Case& c : cases) {
            const Reply r = ask(c.name, c.type);
            QVERIFY2(r.status == 200, c.name.constData());
            QCOMPARE(r.header("Content-Type"), QByteArray("application/dns-message"));
            // For no-answer cases the size passed does not matter, because lastRdata is filled
            // only when answers is above zero.
            const DnsAnswer a = readAnswer(r.body, c.rdata.isEmpty() ? 4 : int(c.rdata.size()));
            QVERIFY2(a.rcode == c.rcode, c.name.constData());
            QCOMPARE(a.answers, c.rdata.isEmpty() ? 0 : 1);
            if (!c.rdata.isEmpty())
                QCOMPARE(a.lastRdata, c.rdata);
        }

        // The GET form, a client without a blocklist, and bytes that are not a query.
        const QByteArray encoded = dnsQuery("blocked.example", 1).toBase64(QByteArray::Base64UrlEncoding
                                                                          | QByteArray::OmitTrailingEquals);
        // Base64url without padding is the form the dns query parameter carries; the GET form must
        // block the same name as POST does.
        QCOMPARE(readAnswer(m_client->send("GET", url + QStringLiteral("?dns=") + QString::fromLatin1(encoded), {}, {}, {},
                                           false).body, 4).lastRdata,
                 QByteArray(4, '\0'));
        // A client id with no provisioned resolver still gets a DNS reply, with rcode 5, rather
        // than an HTTP error.
        QCOMPARE(readAnswer(m_client->send("GET", m_standIn->dohURL() + QStringLiteral("unknown?dns=")
                                                      + QString::fromLatin1(encoded), {}, {}, {}, false).body, 4).rcode,
                 5);
        // Begins with the expected ID bytes but is not a whole query, so the resolver rejects it
        // at HTTP level with 400.
        QCOMPARE(m_client->send("POST", url, "\x12\x34garbage", {{"Content-Type", "application/dns-message"}}, {}, false)
                     .status,
                 400);
        // A valid query under the wrong content type is refused with 415.
        QCOMPARE(m_client->send("POST", url, dnsQuery("a.quelmo.test", 1), {{"Content-Type", "text/plain"}}, {}, false)
                     .status,
                 415);
    }

    // A resync push makes the resolver rebuild its services from the user's stored
    // blocked_services rows rather than from names in the request; each stored row tests one
    // condition that decides whether a service blocks.
    void resyncFollowsTheStoredRules()
    {
        const User user = m_client->signUp();
        const QString clientId = s(m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object(),
                                                  user.accessToken).json()["client_id"]);
        const Json device = m_client->insert(QStringLiteral("devices"),
                                             {{"user_id", str(user.id)}, {"agh_client_id", str(clientId)}}, user);
        // A scheduled entry whose days list is empty is never in effect, whatever its time window.
        const Json never = {{"type", "scheduled"}, {"days", Json::array()}, {"startTime", "00:00"},
                            {"endTime", "23:59"}, {"timezone", "UTC"}};
        const Json otherDevice = Json::array({"6b1f7a10-0000-4000-8000-000000000002"});
        for (const Json& row : {Json{{"service_id", "reddit"}, {"service_name", "Reddit"}},
                                Json{{"service_id", "netflix"}, {"service_name", "Netflix"}, {"schedule", never}},
                                Json{{"service_id", "tiktok"}, {"service_name", "TikTok"}, {"device_ids", otherDevice}}}) {
            Json withOwner = row;
            withOwner["user_id"] = str(user.id);
            QVERIFY(!m_client->insert(QStringLiteral("blocked_services"), withOwner, user).empty());
        }
        // Here device_id is the row id as stored, not upper-cased as in the other tests.
        QCOMPARE(m_client->post(QStringLiteral("/functions/v1/agh-update-client"),
                                {{"device_id", device["id"]}, {"resync", true}, {"blocked_domains", true}},
                                user.accessToken).status,
                 200);

        const QString url = m_standIn->dohURL() + clientId;
        auto rcodeAndAnswers = [&](const QByteArray& name) {
            const DnsAnswer a = readAnswer(m_client->send("POST", url, dnsQuery(name, 1),
                                                          {{"Content-Type", "application/dns-message"}}, {}, false).body, 4);
            return std::make_pair(a.rcode, a.answers);
        };
        // Blocked means one answer; unlisted names are refused, so 5 with no answers means the
        // service did not block.
        QCOMPARE(rcodeAndAnswers("www.reddit.com"), std::make_pair(0, 1));
        QCOMPARE(rcodeAndAnswers("www.netflix.com"), std::make_pair(5, 0)); // outside its schedule
        QCOMPARE(rcodeAndAnswers("www.tiktok.com"), std::make_pair(5, 0));  // meant for another device
    }

    // A push keeps of the sent names what blocks on the pushing device: a stored entry must be
    // on and meant for it (no list or an empty one is every device), and blocks inside its
    // schedule only; a name without a stored entry blocks as sent.
    void pushFollowsTheDevicesStoredEntries()
    {
        const User user = m_client->signUp();
        const QString clientId = s(m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object(),
                                                  user.accessToken).json()["client_id"]);
        const Json device = m_client->insert(QStringLiteral("devices"),
                                             {{"user_id", str(user.id)}, {"agh_client_id", str(clientId)}}, user);
        // The pushing device's id, upper-cased; other is a fixed id standing for a second device
        // of the same user.
        const std::string here = s(device["id"]).toUpper().toStdString();
        const std::string other = "6B1F7A10-0000-4000-8000-000000000002";
        const Json never = {{"type", "scheduled"}, {"days", Json::array()}, {"startTime", "00:00"},
                            {"endTime", "23:59"}, {"timezone", "UTC"}};
        struct Row {
            const char* domain;
            Json extra;
        };
        // One stored custom rule per condition: listed for this device, listed only for the other,
        // no list, an empty list, switched off, outside its schedule, and stored but never sent.
        for (const Row& row : {Row{"here.example", {{"device_ids", {here}}}},
                               Row{"there.example", {{"device_ids", {other}}}},
                               Row{"everywhere.example", Json::object()},
                               Row{"empty.example", {{"device_ids", Json::array()}}},
                               Row{"off.example", {{"is_active", false}}},
                               Row{"later.example", {{"schedule", never}}},
                               Row{"unsent.example", Json::object()}}) {
            Json values = row.extra;
            values["user_id"] = str(user.id);
            values["domain"] = row.domain;
            QVERIFY(!m_client->insert(QStringLiteral("custom_rules"), values, user).empty());
        }
        // YouTube is meant only for the other device and is dropped from the push; Reddit lists
        // both devices and stays.
        for (const Json& row : {Json{{"service_id", "youtube"}, {"service_name", "YouTube"}, {"device_ids", {other}}},
                                Json{{"service_id", "reddit"}, {"service_name", "Reddit"}, {"device_ids", {here, other}}}}) {
            Json values = row;
            values["user_id"] = str(user.id);
            QVERIFY(!m_client->insert(QStringLiteral("blocked_services"), values, user).empty());
        }

        const QString update = QStringLiteral("/functions/v1/agh-update-client");
        // Mixed-case There.Example still matches its stored row and is dropped; unstored.example
        // has no row and is kept as sent; here.example is sent twice but held once.
        const Json sent = {"here.example", "There.Example", "everywhere.example", "empty.example", "off.example",
                           "later.example", "unstored.example", "here.example"};
        QCOMPARE(m_client->post(update, {{"device_id", here}, {"blocked_domains", sent}}, user.accessToken).status, 200);
        QCOMPARE(m_client->post(update, {{"device_id", here}, {"blocked_services", {"youtube", "reddit"}}},
                                user.accessToken).status,
                 200);

        const Json held = m_client->control("GET", QStringLiteral("/control/resolver/") + clientId).json();
        // later.example stays in the held list although it does not block now, since its schedule
        // is judged when a query is answered; the list keeps first-seen order.
        QVERIFY2(held["blocked_domains"] == Json({"here.example", "everywhere.example", "empty.example", "later.example",
                                                  "unstored.example"}),
                 held.dump().c_str());
        // Index 3 is later.example, so domain_entries runs parallel to blocked_domains and carries
        // each entry's schedule.
        QVERIFY(held["domain_entries"][3]["schedule"] == never);
        QVERIFY(held["blocked_services"] == Json({"reddit"}));

        const QString url = m_standIn->dohURL() + clientId;
        // Counts as blocked only for one all-zero A answer with rcode 0; a refusal or a real
        // address counts as not blocked.
        auto blocked = [&](const QByteArray& name) {
            const DnsAnswer a = readAnswer(m_client->send("POST", url, dnsQuery(name, 1),
                                                          {{"Content-Type", "application/dns-message"}}, {}, false).body, 4);
            return a.rcode == 0 && a.answers == 1 && a.lastRdata == QByteArray(4, '\0');
        };
        for (const char* name : {"here.example", "www.everywhere.example", "empty.example", "unstored.example",
                                 "www.reddit.com"})
            QVERIFY2(blocked(name), name);
        for (const char* name : {"there.example", "off.example", "later.example", "unsent.example", "www.youtube.com"})
            QVERIFY2(!blocked(name), name);

        // The next push replaces the list: what is no longer sent answers again.
        QCOMPARE(m_client->post(update, {{"device_id", here}, {"blocked_domains", Json::array()}}, user.accessToken).status,
                 200);
        // An empty domain push clears the domains alone; the services pushed in their own call
        // still block reddit.
        QVERIFY(!blocked("here.example"));
        QVERIFY(blocked("www.reddit.com"));
    }

    // Scripted failures: matching requests after `skip` are answered with the status, `count`
    // times; a failed function call is still listed.
    void faultsFailTheNextMatchingRequests()
    {
        const User user = m_client->signUp();
        const QString provision = QStringLiteral("/functions/v1/agh-provision");
        QCOMPARE(m_client->control("POST", QStringLiteral("/control/faults?path=") + provision
                                               + QStringLiteral("&status=503&count=2&skip=1")).status,
                 200);
        QCOMPARE(m_client->post(provision, Json::object(), user.accessToken).status, 200);
        QCOMPARE(m_client->post(provision, Json::object(), user.accessToken).status, 503);
        QCOMPARE(m_client->post(provision, Json::object(), user.accessToken).status, 503);
        QCOMPARE(m_client->post(provision, Json::object(), user.accessToken).status, 200);
        const Json calls = m_client->control("GET", QStringLiteral("/control/function-calls")).json();
        // The failed calls are logged with their scripted status, so the second-last entry is 503
        // and the last 200.
        QVERIFY(calls[calls.size() - 2]["status"] == 503 && calls.back()["status"] == 200);

        // Table requests, by method; a cleared script fails nothing.
        m_client->control("DELETE", QStringLiteral("/control/writes"));
        const QString rules = QStringLiteral("/rest/v1/custom_rules");
        // A script with only a method and no status or count: the GET below passes, and the POST
        // is answered 500.
        QCOMPARE(m_client->control("POST", QStringLiteral("/control/faults?path=") + rules + QStringLiteral("&method=POST"))
                     .status,
                 200);
        QCOMPARE(m_client->get(rules, user.accessToken).status, 200);
        const Json row = {{"user_id", str(user.id)}, {"domain", "a.example"}};
        QCOMPARE(m_client->post(rules, row, user.accessToken).status, 500);
        // A second script on the same path is accepted; clearing all scripts removes both, so the
        // next POST is stored with 201.
        QCOMPARE(m_client->control("POST", QStringLiteral("/control/faults?path=") + rules).status, 200);
        QCOMPARE(m_client->control("DELETE", QStringLiteral("/control/faults")).status, 200);
        QCOMPARE(m_client->post(rules, row, user.accessToken).status, 201);
        // A path that is not a known route is rejected with 400.
        QCOMPARE(m_client->control("POST", QStringLiteral("/control/faults?path=nowhere")).status, 400);

        // One log holds every request, with its body; the writes are that log without the reads.
        const Json requested = m_client->control("GET", QStringLiteral("/control/requests?path=") + rules).json();
        // The GET, the scripted 500 POST and the stored POST; the control calls are not under this
        // path.
        QCOMPARE(requested.size(), std::size_t(3));
        QVERIFY(requested[0]["method"] == "GET" && requested[0]["body"].is_null());
        const Json written = m_client->control("GET", QStringLiteral("/control/writes?path=") + rules).json();
        // Only the two POSTs; written[1] is the one that was stored, and its body is logged as
        // sent.
        QCOMPARE(written.size(), std::size_t(2));
        QVERIFY(written[1]["method"] == "POST" && written[1]["body"] == row);
        // Deleting the writes answers with an empty list, and the whole request log is then empty
        // as well, since both views read one log.
        QCOMPARE(m_client->control("DELETE", QStringLiteral("/control/writes")).json().size(), std::size_t(0));
        QCOMPARE(m_client->control("GET", QStringLiteral("/control/requests")).json().size(), std::size_t(0));
    }

    // Notes on an alert may be sent only by a partner listed as its recipient; dying-breath
    // reports are accepted by key alone and checked against the device's owner.
    void notesAndDyingBreath()
    {
        const User owner = m_client->signUp();
        const User partner = m_client->signUp();
        const User stranger = m_client->signUp();
        // Links partner to owner; the alert_recipients row below then names partner for this
        // alert.
        QVERIFY(!m_client->link(partner, owner).empty());
        const Json alert = m_client->insert(QStringLiteral("alerts"),
                                            {{"user_id", str(owner.id)}, {"alert_type", "tunnel_disabled"}}, owner);
        m_client->insert(QStringLiteral("alert_recipients"), {{"alert_id", alert["id"]}, {"partner_id", str(partner.id)}}, owner);
        const QString note = QStringLiteral("/functions/v1/send-alert-note");
        const Json body = {{"alert_id", alert["id"]}, {"message", "  why?  "}, {"recipient_id", str(owner.id)}};
        const Reply sent = m_client->post(note, body, partner.accessToken);
        QCOMPARE(sent.status, 200);
        const Json stored = m_client->get(QStringLiteral("/rest/v1/alert_notes?alert_id=eq.") + s(alert["id"]),
                                          owner.accessToken).json();
        QCOMPARE(stored.size(), std::size_t(1));
        QVERIFY(stored[0]["sender_id"] == str(partner.id) && stored[0]["message"] == "why?");
        // A user who is not a recipient gets 404 rather than 403, so the alert is treated as not
        // found for them.
        QCOMPARE(m_client->post(note, body, stranger.accessToken).status, 404);
        // A message of only spaces is empty once trimmed and is refused with 400.
        QCOMPARE(m_client->post(note, {{"alert_id", alert["id"]}, {"message", " "}}, partner.accessToken).status, 400);

        // Dying breath: the app sends the apikey alone, the extension the anon key as bearer.
        const Json device = m_client->insert(QStringLiteral("devices"), {{"user_id", str(owner.id)}}, owner);
        const Json report = {{"device_id", s(device["id"]).toUpper().toStdString()}, {"stop_reason", "user_initiated"},
                             {"severity", "critical"}};
        const QString breath = QStringLiteral("/functions/v1/dying-breath");
        QCOMPARE(m_client->post(breath, report).status, 200);
        QCOMPARE(m_client->send("POST", breath, QByteArray::fromStdString(report.dump()),
                                {{"Content-Type", "application/json"}}, m_standIn->anonKey().toUtf8(), false).status,
                 200);
        // With no key of either kind the call is refused with 401.
        QCOMPARE(m_client->send("POST", breath, QByteArray::fromStdString(report.dump()), {}, {}, false).status, 401);
        // A signed-in user who does not own the device gets 403.
        QCOMPARE(m_client->post(breath, report, stranger.accessToken).status, 403);
        QCOMPARE(m_client->post(breath, {{"device_id", newUuidText()}, {"stop_reason", "x"}, {"severity", "critical"}}).status,
                 404);

        const Json reports = m_client->control("GET", QStringLiteral("/control/dying-breath")).json();
        // Only the two 200 calls leave a report; the refused ones store nothing.
        QCOMPARE(reports.size(), std::size_t(2));
        QVERIFY(reports[0]["device_id"] == device["id"] && reports[0]["stop_reason"] == "user_initiated");
        const Json calls = m_client->control("GET", QStringLiteral("/control/function-calls")).json();
        // At least the five dying-breath calls are logged, refused ones included, the last being
        // the 404 for the unknown device.
        QVERIFY(calls.size() >= 5);
        QVERIFY(calls.back()["name"] == "dying-breath" && calls.back()["status"] == 404);
    }

    // What a client sends to a function is not kept past the request beyond a small body, and
    // nesting past sane depth is refused instead of recursing the stand-in off its stack.
    void functionCallsKeepOnlySmallBodies()
    {
        // Three bodies go to the same function: deep nesting, one large string, and a small valid
        // object.
        const User user = m_client->signUp();
        const QString breath = QStringLiteral("/functions/v1/dying-breath");
        // Sixty thousand nested arrays, parsed with a depth limit, give 400 instead of deep
        // recursion.
        const QByteArray deep = QByteArray(60000, '[') + QByteArray(60000, ']');
        const QByteArray large = "{\"device_id\":\"" + QByteArray(20000, 'a') + "\"}";
        const QByteArray small = R"({"device_id":"not a device"})";
        QList<int> statuses;
        for (const QByteArray& body : {deep, large, small})
            statuses << m_client->send("POST", breath, body, {{"Content-Type", "application/json"}}, user.accessToken).status;
        // Only the deep body's status is fixed; the other two are checked against the log below,
        // whatever they are.
        QCOMPARE(statuses[0], 400);
        const Json calls = m_client->control("GET", QStringLiteral("/control/function-calls")).json();
        QVERIFY(calls.size() >= 3);
        // The last three log entries are these three calls in order; pointer indexing works
        // because the entries lie in one array.
        const Json* last = &calls[calls.size() - 3];
        for (int i = 0; i < 3; ++i)
            QCOMPARE(last[i]["status"].get<int>(), statuses[i]);
        // Neither the refused deep body nor the 20000-character body is kept; only the small
        // object is logged as sent.
        QVERIFY2(last[0]["body"].is_null() && last[1]["body"].is_null(), last[1].dump().c_str());
        QVERIFY2(last[2]["body"] == Json({{"device_id", "not a device"}}), last[2].dump().c_str());
    }

    // Opens a TLS WebSocket as a device and checks that a flush command through the control API
    // reaches it as a text message.
    void flushReachesTheDeviceSocket()
    {
        QWebSocket device;
        QWebSocket anonymous;
        QUrl url(QStringLiteral("wss://%1:%2/").arg(m_standIn->wsAddress()).arg(m_standIn->wsPort()));
        device.setSslConfiguration(trustingStandIn(*m_standIn));
        anonymous.setSslConfiguration(trustingStandIn(*m_standIn));
        QNetworkRequest request(url);
        request.setRawHeader("X-Device-Id", "0A1B2C3D-0000-4000-8000-00000000ABCD");
        QStringList received;
        connect(&device, &QWebSocket::textMessageReceived, this, [&](const QString& text) { received << text; });
        device.open(request);
        QVERIFY(waitFor(&device, &QWebSocket::connected));

        // The server registers the device once it has read the handshake.
        QDeadlineTimer deadline(20000);
        // Polls every 20 ms for up to 20 seconds, since the socket is reported connected before
        // the server has registered the device.
        while (m_client->control("GET", QStringLiteral("/control/commands")).json()["devices"].empty()
               && !deadline.hasExpired())
            QTest::qWait(20);
        const Reply flush = m_client->control("POST", QStringLiteral("/control/flush?device=0a1b2c3d-0000-4000-8000-00000000abcd"));
        QCOMPARE(flush.json()["sent"].get<int>(), 1);
        if (received.isEmpty()) // it may have come while the control call was waited for
            QVERIFY(waitFor(&device, &QWebSocket::textMessageReceived));
        QCOMPARE(received, QStringList{QStringLiteral("flush_dns")});
        // A device id with no open socket gets sent 0.
        QCOMPARE(m_client->control("POST", QStringLiteral("/control/flush?device=someone-else")).json()["sent"].get<int>(), 0);

        // Without X-Device-Id the server closes the socket.
        anonymous.open(url);
        QVERIFY(waitFor(&anonymous, &QWebSocket::disconnected));
        // With no X-Device-Id the server closes with the WebSocket policy-violation code.
        QCOMPARE(anonymous.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }

    // The sign-in page redirects straight to the app's callback with a new session, and the
    // favicon route serves a PNG.
    void signInPageAndFavicons()
    {
        // The state is percent-encoded "a&b=c", so its characters must survive the redirect
        // without splitting the query.
        const Reply redirect = m_client->send("GET", QStringLiteral("/login?provider=google&state=a%26b%3Dc"), {}, {}, {},
                                              false);
        QCOMPARE(redirect.status, 302);
        const QUrl target(QString::fromUtf8(redirect.header("Location")));
        QCOMPARE(target.scheme(), QStringLiteral("quelmo-mac"));
        QCOMPARE(target.host(), QStringLiteral("auth-callback"));
        const QUrlQuery query(target);
        // Decoded in full it must equal the original state exactly.
        QCOMPARE(query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded), QStringLiteral("a&b=c"));
        const QByteArray token = query.queryItemValue(QStringLiteral("access_token")).toUtf8();
        QVERIFY(!query.queryItemValue(QStringLiteral("refresh_token")).isEmpty());
        // The access token from the redirect is a working session for a Google user who is not
        // anonymous.
        const Json me = m_client->get(QStringLiteral("/auth/v1/user"), token).json();
        QVERIFY(me["app_metadata"]["provider"] == "google" && me["is_anonymous"] == false);
        // A provider outside the supported ones is refused with 400.
        QCOMPARE(m_client->send("GET", QStringLiteral("/login?provider=myspace"), {}, {}, {}, false).status, 400);

        const Reply icon = m_client->send("GET", QStringLiteral("/s2/favicons?domain=example.com&sz=32"), {}, {}, {}, false);
        QCOMPARE(icon.status, 200);
        QCOMPARE(icon.header("Content-Type"), QByteArray("image/png"));
        // The body must begin with the eight-byte PNG file signature.
        QVERIFY(icon.body.startsWith("\x89PNG\r\n\x1a\n"));
    }

    void aRestartOnItsDataKeepsTheCertificateAndTheSessions()
    {
        QTemporaryDir data;
        const auto fileBytes = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QByteArray certificate;
        QByteArray accessToken;
        {
            // Scoped so the first process is destroyed before the second starts on the same
            // directory.
            StandInProcess first({QStringLiteral("--data"), data.path()});
            QVERIFY2(first.isReady(), qPrintable(first.error()));
            StandInClient client(first);
            accessToken = client.signUp().accessToken;
            QVERIFY(!accessToken.isEmpty());
            // Reads the CA certificate file the first run wrote, to compare with the second run's
            // file.
            certificate = fileBytes(first.caFile());
            QVERIFY(!certificate.isEmpty());
        }
        StandInProcess second({QStringLiteral("--data"), data.path()});
        QVERIFY2(second.isReady(), qPrintable(second.error()));
        QCOMPARE(fileBytes(second.caFile()), certificate);
        // The jwt-secret file may carry no permission bits beyond owner or user read and write.
        QCOMPARE(QFile(data.filePath(QStringLiteral("jwt-secret"))).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());

        StandInClient client(second);
        // A token issued by the first run is still accepted, so the signing secret was kept across
        // the restart.
        QCOMPARE(client.get(QStringLiteral("/auth/v1/user"), accessToken).status, 200);
        // The resolver's TLS endpoint presents the certificate the first run made.
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Only the first run's certificate is trusted, so the handshake succeeds only if the
        // resolver's chain verifies against it.
        tls.setCaCertificates(QSslCertificate::fromData(certificate));
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QUrl(second.dohURL()).host(), quint16(QUrl(second.dohURL()).port()));
        QVERIFY2(socket.waitForEncrypted(20000), qPrintable(socket.errorString()));
    }

private:
    static std::string newUuidText() { return "6b1f7a10-0000-4000-8000-000000000001"; }

    // Set by provisionAndUpdateTheResolver and read by resolverAnswers; empty until the former has
    // run.
    QString m_clientId;
};

// Qt Test entry point without a GUI application, which the network-only tests need.
QTEST_GUILESS_MAIN(TestStandInServices)
#include "tst_standin_services.moc"
