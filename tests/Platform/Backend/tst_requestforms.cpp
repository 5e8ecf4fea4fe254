#include "Auth.h"
#include "BackendClient.h"
#include "Query.h"

#include <QUrl>
#include <QUrlQuery>

#include "Settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quelmo;
using json = nlohmann::ordered_json;

namespace {

QueryBuilder table(const QString& name = QStringLiteral("devices"))
{
    return QueryBuilder(nullptr, name);
}

// The decoded value of one query parameter, as the server will read it.
QString param(const QueryBuilder::Request& request, const QString& key)
{
    const QUrl url = QUrl::fromEncoded("http://h" + request.pathAndQuery);
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto& [k, v] : items) {
        if (k == key)
            return v;
    }
    return QStringLiteral("<absent>");
}

int paramCount(const QueryBuilder::Request& request)
{
    return QUrlQuery(QUrl::fromEncoded("http://h" + request.pathAndQuery)).queryItems().size();
}

} // namespace

TEST(RequestForms, ReadsWithEveryFilterForm)
{
    const auto request = table()
                             .select(" id,\n device_name , \"odd name\" ")
                             .eq("user_id", "ABC")
                             .in("platform", {"macos", "ios"})
                             .gte("created_at", "2026-01-01T00:00:00Z")
                             .order("last_seen", false, false)
                             .order("id")
                             .limit(5)
                             .request();
    EXPECT_EQ(request.verb, "GET");
    EXPECT_TRUE(request.pathAndQuery.startsWith("/rest/v1/devices?select="));
    EXPECT_EQ(param(request, "select"), "id,device_name,\"odd name\"");
    EXPECT_EQ(param(request, "user_id"), "eq.ABC");
    EXPECT_EQ(param(request, "platform"), "in.(macos,ios)");
    EXPECT_EQ(param(request, "created_at"), "gte.2026-01-01T00:00:00Z");
    EXPECT_EQ(param(request, "order"), "last_seen.desc.nullslast,id.asc");
    EXPECT_EQ(param(request, "limit"), "5");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_TRUE(request.header("Prefer").isEmpty());
    EXPECT_TRUE(request.body.isEmpty());
}

TEST(RequestForms, UserTextStaysOneValue)
{
    // Each would add a filter or parameter, or change the value, if it went out as written.
    const QStringList hostile = {"a&user_id=eq.x", "a+b", "a b", "100%", "x#frag", "eq.y=z", "é\u00e9"};
    for (const QString& text : hostile) {
        const auto request = table().eq("domain", text).request();
        EXPECT_EQ(paramCount(request), 2) << text.toStdString();
        EXPECT_EQ(param(request, "domain"), "eq." + text) << text.toStdString();
        EXPECT_FALSE(request.pathAndQuery.contains('+')) << text.toStdString();
        EXPECT_FALSE(request.pathAndQuery.contains(' ')) << text.toStdString();
    }
}

TEST(RequestForms, InListQuotesWhatWouldSplitIt)
{
    EXPECT_EQ(postgrestInList({"a", "b,c", "(x)", "say \"hi\"", "back\\slash", "", "1.5"}),
              "(a,\"b,c\",\"(x)\",\"say \\\"hi\\\"\",\"back\\\\slash\",\"\",\"1.5\")");
    const auto request = table().in("id", {"a&b=c", "d"}).request();
    EXPECT_EQ(paramCount(request), 2);
    EXPECT_EQ(param(request, "id"), "in.(a&b=c,d)");
}

TEST(RequestForms, SingleAsksForOneObject)
{
    EXPECT_EQ(table().eq("id", "1").single().request().header("Accept"), "application/vnd.pgrst.object+json");
    EXPECT_EQ(table().eq("id", "1").maybeSingle().request().header("Accept"), "application/json");
}

TEST(RequestForms, Writes)
{
    struct Case {
        const char* name;
        QueryBuilder::Request request;
        QByteArray verb;
        QByteArray prefer;
        QString select;
        QString onConflict;
        QByteArray body;
    };
    const json row{{"user_id", "U"}, {"is_guest", "true"}};
    const Case cases[] = {
        {"insert without rows back", table().insert(row).request(), "POST", "return=minimal", "<absent>", "<absent>",
         R"({"user_id":"U","is_guest":"true"})"},
        {"insert returning", table().insert(json::array({row, row})).select().request(), "POST",
         "return=representation", "*", "<absent>", R"([{"user_id":"U","is_guest":"true"},{"user_id":"U","is_guest":"true"}])"},
        {"upsert merging", table("users").upsert(row, "auth_id").select().single().request(), "POST",
         "return=representation,resolution=merge-duplicates", "*", "auth_id", R"({"user_id":"U","is_guest":"true"})"},
        {"update", table().update(json{{"lockdown_enabled", true}}).eq("id", "D").request(), "PATCH", "return=minimal",
         "<absent>", "<absent>", R"({"lockdown_enabled":true})"},
        {"delete", table().deleteRows().eq("id", "D").request(), "DELETE", "return=minimal", "<absent>", "<absent>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request.verb, c.verb);
        EXPECT_EQ(c.request.header("Prefer"), c.prefer);
        EXPECT_EQ(param(c.request, "select"), c.select);
        EXPECT_EQ(param(c.request, "on_conflict"), c.onConflict);
        EXPECT_EQ(c.request.body, c.body);
        EXPECT_EQ(c.request.header("Content-Type"), c.body.isEmpty() ? "" : "application/json");
    }
    EXPECT_EQ(param(table().deleteRows().eq("id", "D").request(), "id"), "eq.D");
}

TEST(RequestForms, CardinalityOfListReplies)
{
    BackendResult many;
    many.json = json::array({json{{"id", 1}}, json{{"id", 2}}});
    BackendResult one;
    one.json = json::array({json{{"id", 1}}});
    BackendResult none;
    none.json = json::array();

    EXPECT_EQ(applyCardinality(one, false, true).json, json({{"id", 1}}));
    EXPECT_TRUE(applyCardinality(none, false, true).ok());
    EXPECT_TRUE(applyCardinality(none, false, true).json.is_null());
    for (const auto& result : {applyCardinality(many, false, true), applyCardinality(none, true, false)}) {
        EXPECT_EQ(result.error, "JSON object requested, multiple (or no) rows returned");
        EXPECT_EQ(result.status, 406);
    }
    EXPECT_EQ(applyCardinality(many, false, false).json.size(), 2u);
}

TEST(RequestForms, ErrorTextsComeFromTheServer)
{
    HttpResponse conflict{409, R"({"code":"23505","details":null,"hint":null,"message":"duplicate key value violates unique constraint \"x\""})", {}, {}};
    const auto result = BackendResult::fromResponse(conflict);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.code, "23505");
    EXPECT_TRUE(result.error.contains("duplicate key value violates unique constraint"));

    EXPECT_EQ(BackendResult::fromResponse(HttpResponse{400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})", {}, {}}).error,
              "Invalid Refresh Token");
    EXPECT_EQ(BackendResult::fromResponse(HttpResponse{0, {}, {}, "Connection refused"}).error, "Connection refused");
    EXPECT_EQ(BackendResult::fromResponse(HttpResponse{502, "<html>", {}, {}}).error,
              "The server answered with status 502.");
    EXPECT_FALSE(BackendResult::fromResponse(HttpResponse{200, "[{", {}, {}}).ok());
    EXPECT_TRUE(BackendResult::fromResponse(HttpResponse{201, "", {}, {}}).json.is_null());
}

TEST(RequestForms, TokenExpiryAndSessions)
{
    // {"alg":"HS256","typ":"JWT"}.{"sub":"u","exp":2000000000}.signature
    const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1IiwiZXhwIjoyMDAwMDAwMDAwfQ.c2ln");
    EXPECT_EQ(jwtExpiry(token), 2000000000);
    EXPECT_FALSE(jwtExpiry("not-a-token"));
    EXPECT_FALSE(jwtExpiry("a.%%%.c"));

    const json reply{{"access_token", token.toStdString()}, {"token_type", "bearer"}, {"expires_in", 3600},
                     {"refresh_token", "r1"},
                     {"user", {{"id", "11111111-2222-3333-4444-555555555555"}, {"is_anonymous", true},
                               {"app_metadata", {{"provider", "anonymous"}}}}}};
    const auto session = Session::fromTokenReply(reply, 1000);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->expiresAt, 4600);
    EXPECT_TRUE(session->user.isAnonymous);
    EXPECT_EQ(session->user.appMetadata["provider"], "anonymous");
    EXPECT_FALSE(session->isExpired(4600 - AuthClient::expiryMarginSeconds - 1));
    EXPECT_TRUE(session->isExpired(4600 - AuthClient::expiryMarginSeconds));
    const auto stored = Session::fromJson(session->toJson());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "r1");
    EXPECT_EQ(stored->expiresAt, 4600);
    EXPECT_EQ(stored->user.appMetadata, session->user.appMetadata);

    json noUser = reply;
    noUser.erase("user");
    EXPECT_FALSE(Session::fromTokenReply(noUser, 0));
}

TEST(SharedClient, MadeOnceWhenManyThreadsAskAtOnce)
{
    std::vector<BackendClient*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &BackendClient::shared(); });
    for (auto& thread : threads)
        thread.join();
    for (BackendClient* client : seen)
        EXPECT_EQ(client, seen.front());
    EXPECT_EQ(seen.front()->transport().backendURL(), Settings::current().backendURL);
}
