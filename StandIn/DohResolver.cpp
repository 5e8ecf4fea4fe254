#include "DohResolver.h"

#include "DnsMessage.h"
#include "FilterSettings.h"

#include <Models/ServiceCatalogue.h>

#include <QSqlQuery>
#include <QTimeZone>

namespace quelmo::standin {

namespace {

constexpr quint32 blockedTtl = 10;
constexpr quint32 localTtl = 60;
const QString localZone = QStringLiteral("quelmo.test");

bool isAtOrBelow(const QString& name, const QString& domain)
{
    return name == domain || name.endsWith(QLatin1Char('.') + domain);
}

Json names(const QList<ResolverEntry>& entries)
{
    Json out = Json::array();
    for (const ResolverEntry& e : entries)
        out.push_back(sstr(e.name));
    return out;
}

Json stored(const QList<ResolverEntry>& entries)
{
    Json out = Json::array();
    for (const ResolverEntry& e : entries)
        out.push_back(Json{{"name", sstr(e.name)}, {"schedule", e.schedule}});
    return out;
}

// The stored form; a plain string (an older file) is an entry without a schedule.
QList<ResolverEntry> entriesFrom(const QString& text)
{
    QList<ResolverEntry> out;
    const auto parsed = parseJson(text.toUtf8());
    if (!parsed || !parsed->is_array())
        return out;
    for (const Json& item : *parsed) {
        if (item.is_string())
            out.append({qstr(item.get<std::string>()), nullptr});
        else if (item.is_object() && item.value("name", Json()).is_string())
            out.append({qstr(item["name"].get<std::string>()), item.value("schedule", Json(nullptr))});
    }
    return out;
}

} // namespace

Json ResolverClient::toJson() const
{
    Json out = Json::object();
    out["client_id"] = sstr(clientId);
    out["device_id"] = sstr(deviceId);
    out["blocked_domains"] = names(domains);
    out["blocked_services"] = names(services);
    out["domain_entries"] = stored(domains);
    out["service_entries"] = stored(services);
    out["lockdown"] = lockdown;
    out["filter_config"] = filterConfig;
    return out;
}

DohResolver::DohResolver(Database& db, QStringList ownNames)
    : m_db(db)
    , m_ownNames(std::move(ownNames))
{
    for (QString& name : m_ownNames)
        name = normalizeDomain(name);
}

QString DohResolver::setup()
{
    bool ok = false;
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS resolver_clients (client_id TEXT PRIMARY KEY, owner TEXT, "
                            "device_id TEXT, blocked_domains TEXT, blocked_services TEXT, lockdown INTEGER, "
                            "filter_config TEXT)"),
             {}, &ok);
    return ok ? QString() : QStringLiteral("cannot create the resolver table");
}

QString normalizeDomain(const QString& domain)
{
    QString d = domain.trimmed().toLower();
    while (d.endsWith(QLatin1Char('.')))
        d.chop(1);
    return d;
}

QString DohResolver::provision(const QString& ownerAuthId)
{
    const QString id = QString::fromLatin1(randomToken(12)).toLower().remove(QLatin1Char('-')).remove(QLatin1Char('_'));
    ResolverClient c;
    c.clientId = QStringLiteral("mac") + id.left(13);
    c.ownerAuthId = ownerAuthId;
    save(c);
    return c.clientId;
}

std::optional<ResolverClient> DohResolver::client(const QString& clientId) const
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT client_id, owner, device_id, blocked_domains, blocked_services, "
                                          "lockdown, filter_config FROM resolver_clients WHERE client_id = ?"),
                           {clientId});
    if (!q.next())
        return std::nullopt;
    ResolverClient c;
    c.clientId = q.value(0).toString();
    c.ownerAuthId = q.value(1).toString();
    c.deviceId = q.value(2).toString();
    c.domains = entriesFrom(q.value(3).toString());
    c.services = entriesFrom(q.value(4).toString());
    c.lockdown = q.value(5).toInt() != 0;
    c.filterConfig = parseJson(q.value(6).toString().toUtf8()).value_or(Json(nullptr));
    return c;
}

void DohResolver::save(const ResolverClient& c)
{
    m_db.run(QStringLiteral("INSERT OR REPLACE INTO resolver_clients (client_id, owner, device_id, blocked_domains, "
                            "blocked_services, lockdown, filter_config) VALUES (?,?,?,?,?,?,?)"),
             {c.clientId, c.ownerAuthId, c.deviceId, QString::fromUtf8(dumpJson(stored(c.domains))),
              QString::fromUtf8(dumpJson(stored(c.services))), c.lockdown ? 1 : 0,
              QString::fromUtf8(dumpJson(c.filterConfig))});
}

std::optional<QByteArray> DohResolver::resolve(const QByteArray& message, const QStringList& blockedDomains) const
{
    const auto query = dns::parseQuery(message);
    if (!query)
        return std::nullopt;
    const QString& name = query->name;
    const bool wantsA = query->type == dns::A;
    const bool wantsAAAA = query->type == dns::AAAA;

    for (const QString& domain : blockedDomains) {
        if (!domain.isEmpty() && isAtOrBelow(name, domain)) {
            QList<dns::Answer> answers;
            if (wantsA)
                answers.append({dns::A, blockedTtl, QByteArray(4, '\0')});
            else if (wantsAAAA)
                answers.append({dns::AAAA, blockedTtl, QByteArray(16, '\0')});
            return dns::buildResponse(*query, dns::NoError, answers);
        }
    }
    bool local = isAtOrBelow(name, localZone);
    for (const QString& own : m_ownNames)
        local = local || name == own;
    if (!local)
        return dns::buildResponse(*query, dns::Refused);
    QList<dns::Answer> answers;
    if (wantsA)
        answers.append({dns::A, localTtl, QByteArray::fromHex("7f000001")});
    else if (wantsAAAA)
        answers.append({dns::AAAA, localTtl, QByteArray::fromHex("00000000000000000000000000000001")});
    return dns::buildResponse(*query, dns::NoError, answers);
}

bool scheduleBlocksAt(const Json& schedule, const QDateTime& when)
{
    if (!schedule.is_object() || schedule.value("type", std::string()) != "scheduled")
        return true;
    const QTimeZone zone(QByteArray::fromStdString(schedule.value("timezone", std::string())));
    const QDateTime local = when.toTimeZone(zone.isValid() ? zone : QTimeZone::utc());
    const QTime start = QTime::fromString(qstr(schedule.value("startTime", std::string())), QStringLiteral("HH:mm"));
    const QTime end = QTime::fromString(qstr(schedule.value("endTime", std::string())), QStringLiteral("HH:mm"));
    const Json days = schedule.value("days", Json::array());
    if (!start.isValid() || !end.isValid() || !days.is_array())
        return false;
    auto blocksOn = [&days](int day) { return std::find(days.begin(), days.end(), Json(day)) != days.end(); };
    const int today = local.date().dayOfWeek() % 7; // 0 = Sunday
    const QTime now = local.time();
    if (start <= end)
        return blocksOn(today) && now >= start && now < end;
    return (blocksOn(today) && now >= start) || (blocksOn((today + 6) % 7) && now < end);
}

QStringList DohResolver::blockedNames(const ResolverClient& client, const QDateTime& when) const
{
    QStringList names;
    for (const ResolverEntry& e : client.domains) {
        if (scheduleBlocksAt(e.schedule, when))
            names << e.name;
    }
    // A blocked service blocks its main domain, as the app's catalogue names it.
    for (const ResolverEntry& e : client.services) {
        const auto* service = findService(e.name);
        if (service && scheduleBlocksAt(e.schedule, when))
            names << normalizeDomain(service->primaryDomain);
    }
    return names;
}

HttpReply DohResolver::handle(const HttpRequest& request) const
{
    const QString clientId = request.path.mid(QStringLiteral("/dns-query/").size());
    QByteArray message;
    if (request.method == "POST") {
        if (!request.header("Content-Type").startsWith("application/dns-message"))
            return HttpReply::bytes(415, "Unsupported Media Type\n", "text/plain");
        message = request.body;
    } else if (request.method == "GET") {
        const auto decoded = fromBase64Url(request.queryValue(QStringLiteral("dns")).toLatin1());
        if (!decoded || decoded->isEmpty())
            return HttpReply::bytes(400, "Bad Request\n", "text/plain");
        message = *decoded;
    } else {
        return HttpReply::bytes(405, "Method Not Allowed\n", "text/plain");
    }
    const auto c = clientId.isEmpty() ? std::nullopt : client(clientId);
    const QStringList blocked = c ? blockedNames(*c, QDateTime::currentDateTimeUtc()) : QStringList();
    auto response = c ? filteredAnswer(*this, message, c->filterConfig, blocked) : std::nullopt;
    if (!response)
        response = resolve(message, blocked);
    if (!response)
        return HttpReply::bytes(400, "Bad Request\n", "text/plain");
    return HttpReply::bytes(200, *response, "application/dns-message");
}

} // namespace quelmo::standin
