#include "Functions.h"

#include "DeleteAccount.h"
#include "AlertNotes.h"
#include "Faults.h"

namespace quelmo::standin {

namespace {

HttpReply fail(int status, const QString& message)
{
    return functionError(status, message);
}

std::optional<QString> stringMember(const Json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return qstr(it->get<std::string>());
}

// The strings of an optional array member: an empty list when absent, nothing when malformed.
std::optional<QStringList> stringList(const Json& body, const char* key)
{
    QStringList out;
    const auto it = body.find(key);
    if (it == body.end())
        return out;
    if (!it->is_array())
        return std::nullopt;
    for (const Json& item : *it) {
        if (!item.is_string())
            return std::nullopt;
        out << qstr(item.get<std::string>());
    }
    return out;
}

const Table& table(const char* name) { return *findTable(QString::fromLatin1(name)); }

} // namespace

HttpReply functionError(int status, const QString& message)
{
    Json body = Json::object();
    body["error"] = sstr(message);
    return HttpReply::json(status, body);
}

Json FunctionCall::toJson() const
{
    Json out = Json::object();
    out["name"] = sstr(name);
    out["body"] = body;
    out["apikey_header"] = apikeyHeader;
    out["user_token"] = userToken;
    out["status"] = status;
    out["at"] = sstr(at);
    return out;
}

Functions::Functions(Database& db, Auth& auth, DohResolver& resolver)
    : m_db(db)
    , m_auth(auth)
    , m_resolver(resolver)
{
}

HttpReply Functions::handle(const HttpRequest& request, std::optional<int> fault)
{
    const QString name = request.path.mid(QStringLiteral("/functions/v1/").size());
    const QByteArray apikey = request.header("apikey");
    const QByteArray bearer = request.bearerToken();
    const std::optional<Json> body = request.body.trimmed().isEmpty() ? std::optional<Json>(Json::object())
                                                                      : parseJson(request.body);
    const bool keepBody = body && request.body.size() <= FunctionCall::maxKeptBodyBytes;
    FunctionCall call{name, keepBody ? *body : Json(nullptr), !apikey.isEmpty(),
                      !bearer.isEmpty() && bearer != m_auth.anonKey(), 0, nowTimestamp()};

    HttpReply reply;
    QString why;
    std::optional<Caller> caller;
    // The project key may come as the apikey header or as the bearer token itself.
    if (fault)
        reply = Faults::reply(*fault);
    else if (!apikey.isEmpty() && apikey != m_auth.anonKey())
        reply = fail(401, QStringLiteral("Invalid API key"));
    else if (apikey.isEmpty() && bearer.isEmpty())
        reply = fail(401, QStringLiteral("No API key found in request"));
    else if (!(caller = m_auth.callerFor(bearer, &why)))
        reply = fail(401, QStringLiteral("Invalid JWT: ") + why);
    else if (request.method != "POST")
        reply = fail(405, QStringLiteral("Method not allowed"));
    else if (!body || !body->is_object())
        reply = fail(400, QStringLiteral("The body must be a JSON object"));
    else
        reply = dispatch(name, request, *caller, *body);

    call.status = reply.status;
    m_calls.append(std::move(call));
    if (m_calls.size() > FunctionCall::maxKeptCalls)
        m_calls.removeFirst();
    return reply;
}

HttpReply Functions::dispatch(const QString& name, const HttpRequest&, const Caller& caller, const Json& body)
{
    if (name == QLatin1String("dying-breath"))
        return dyingBreath(caller, body);
    if (caller.isAnonymous())
        return fail(401, QStringLiteral("A signed-in user is required"));
    if (name == QLatin1String("agh-provision"))
        return provision(caller);
    if (name == QLatin1String("agh-update-client"))
        return updateClient(caller, body);
    if (name == QLatin1String("send-alert-note"))
        return sendAlertNote(m_db, caller, body);
    if (name == QLatin1String("delete-account"))
        return deleteAccount(m_db, m_auth, caller);
    return fail(404, QStringLiteral("Function not found"));
}

HttpReply Functions::provision(const Caller& caller)
{
    Json out = Json::object();
    out["client_id"] = sstr(m_resolver.provision(caller.authId));
    return HttpReply::json(200, out);
}

HttpReply Functions::updateClient(const Caller& caller, const Json& body)
{
    const auto deviceText = stringMember(body, "device_id");
    const auto deviceId = deviceText ? normalizeUuid(*deviceText) : std::nullopt;
    if (!deviceId)
        return fail(400, QStringLiteral("device_id must be a device id"));
    Access access(m_db, caller);
    const auto device = m_db.findById(table("devices"), *deviceId);
    if (!device)
        return fail(404, QStringLiteral("Device not found"));
    if (text(*device, "user_id") != access.userId())
        return fail(403, QStringLiteral("Not the caller's device"));
    const QString clientId = text(*device, "agh_client_id");
    auto client = m_resolver.client(clientId);
    if (!client)
        return fail(409, QStringLiteral("The device has no resolver client"));

    // The app sends every active entry of the user; which of them block on this device, and
    // when, is decided here from the stored rows (device lists and schedules).
    client->deviceId = *deviceId;
    const QString owner = access.userId();
    if (body.value("resync", false) == true) {
        client->services = entriesForDevice(table("blocked_services"), owner, *deviceId, std::nullopt);
        if (body.value("blocked_domains", Json(false)) == true)
            client->domains = entriesForDevice(table("custom_rules"), owner, *deviceId, std::nullopt);
    } else {
        const auto domains = stringList(body, "blocked_domains");
        const auto services = stringList(body, "blocked_services");
        if (!domains || !services)
            return fail(400, QStringLiteral("blocked_domains and blocked_services must be lists of strings"));
        if (body.contains("blocked_domains"))
            client->domains = entriesForDevice(table("custom_rules"), owner, *deviceId, *domains);
        if (body.contains("blocked_services"))
            client->services = entriesForDevice(table("blocked_services"), owner, *deviceId, *services);
    }
    if (const auto it = body.find("filter_config"); it != body.end()) {
        if (!it->is_object())
            return fail(400, QStringLiteral("filter_config must be an object"));
        client->filterConfig = *it;
    }
    if (const auto it = body.find("lockdown_toggle"); it != body.end()) {
        if (!it->is_boolean())
            return fail(400, QStringLiteral("lockdown_toggle must be a Boolean"));
        client->lockdown = it->get<bool>();
        Json changes = Json::object();
        changes["lockdown_enabled"] = client->lockdown;
        changes["lockdown_enabled_at"] = client->lockdown ? Json(sstr(nowTimestamp())) : Json(nullptr);
        m_db.update(table("devices"), *deviceId, changes);
    }
    m_resolver.save(*client);
    Json out = Json::object();
    out["success"] = true;
    out["client"] = client->toJson();
    return HttpReply::json(200, out);
}

QList<ResolverEntry> Functions::entriesForDevice(const Table& rules, const QString& ownerId, const QString& deviceId,
                                                 const std::optional<QStringList>& pushed)
{
    const bool domains = rules.name == QLatin1String("custom_rules");
    const char* column = domains ? "domain" : "service_id";
    auto key = [domains](const QString& name) { return domains ? normalizeDomain(name) : name; };
    // On, and meant for this device: no list or an empty one means every device.
    auto blocksHere = [&deviceId](const Json& row) {
        if (row.value("is_active", false) != true)
            return false;
        const Json ids = row.value("device_ids", Json(nullptr));
        return !ids.is_array() || ids.empty() || std::find(ids.begin(), ids.end(), Json(sstr(deviceId))) != ids.end();
    };

    const QList<Json> rows = m_db.select(rules, QStringLiteral("\"user_id\" = ?"), {ownerId}, QStringLiteral("created_at"));
    QStringList wanted;
    if (pushed) {
        for (const QString& name : *pushed)
            wanted << key(name);
    } else {
        for (const Json& row : rows)
            wanted << key(text(row, column));
    }
    wanted.removeDuplicates();
    wanted.removeAll(QString());

    QList<ResolverEntry> entries;
    for (const QString& name : wanted) {
        bool stored = false;
        for (const Json& row : rows) {
            if (key(text(row, column)) != name)
                continue;
            stored = true;
            if (blocksHere(row))
                entries.append({name, row.value("schedule", Json(nullptr))});
        }
        // A name the user has no row for is blocked as sent.
        if (!stored)
            entries.append({name, nullptr});
    }
    return entries;
}

HttpReply Functions::dyingBreath(const Caller& caller, const Json& body)
{
    const auto deviceText = stringMember(body, "device_id");
    const auto deviceId = deviceText ? normalizeUuid(*deviceText) : std::nullopt;
    const auto stopReason = stringMember(body, "stop_reason");
    const auto severity = stringMember(body, "severity");
    if (!deviceId || !stopReason || !severity)
        return fail(400, QStringLiteral("device_id, stop_reason and severity are required"));
    const auto device = m_db.findById(table("devices"), *deviceId);
    if (!device)
        return fail(404, QStringLiteral("Device not found"));
    if (!caller.isAnonymous()) {
        Access access(m_db, caller);
        if (text(*device, "user_id") != access.userId())
            return fail(403, QStringLiteral("Not the caller's device"));
    }
    Json report = Json::object();
    report["device_id"] = sstr(*deviceId);
    report["user_id"] = (*device)["user_id"];
    report["stop_reason"] = sstr(*stopReason);
    report["severity"] = sstr(*severity);
    report["received_at"] = sstr(nowTimestamp());
    m_reports.append(report);
    Json out = Json::object();
    out["success"] = true;
    return HttpReply::json(200, out);
}

} // namespace quelmo::standin
