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

Json stringArray(const QStringList& list)
{
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(sstr(s));
    return out;
}

QStringList fromStringArray(const QString& text)
{
    QStringList out;
    const auto parsed = parseJson(text.toUtf8());
    if (parsed && parsed->is_array()) {
        for (const Json& item : *parsed) {
            if (item.is_string())
                out << qstr(item.get<std::string>());
        }
    }
    return out;
}

} // namespace

Json ResolverClient::toJson() const
{
    Json out = Json::object();
    out["client_id"] = sstr(clientId);
    out["blocked_domains"] = stringArray(blockedDomains);
    out["blocked_services"] = stringArray(blockedServices);
    out["domains_from_rules"] = domainsFromRules;
    out["services_from_rules"] = servicesFromRules;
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
                            "device_id TEXT, blocked_domains TEXT, blocked_services TEXT, domains_from_rules INTEGER, "
                            "services_from_rules INTEGER, lockdown INTEGER, filter_config TEXT)"),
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
                                          "domains_from_rules, services_from_rules, lockdown, filter_config "
                                          "FROM resolver_clients WHERE client_id = ?"),
                           {clientId});
    if (!q.next())
        return std::nullopt;
    ResolverClient c;
    c.clientId = q.value(0).toString();
    c.ownerAuthId = q.value(1).toString();
    c.deviceId = q.value(2).toString();
    c.blockedDomains = fromStringArray(q.value(3).toString());
    c.blockedServices = fromStringArray(q.value(4).toString());
    c.domainsFromRules = q.value(5).toInt() != 0;
    c.servicesFromRules = q.value(6).toInt() != 0;
    c.lockdown = q.value(7).toInt() != 0;
    c.filterConfig = parseJson(q.value(8).toString().toUtf8()).value_or(Json(nullptr));
    return c;
}

void DohResolver::save(const ResolverClient& c)
{
    m_db.run(QStringLiteral("INSERT OR REPLACE INTO resolver_clients (client_id, owner, device_id, blocked_domains, "
                            "blocked_services, domains_from_rules, services_from_rules, lockdown, filter_config) "
                            "VALUES (?,?,?,?,?,?,?,?,?)"),
             {c.clientId, c.ownerAuthId, c.deviceId, QString::fromUtf8(dumpJson(stringArray(c.blockedDomains))),
              QString::fromUtf8(dumpJson(stringArray(c.blockedServices))), c.domainsFromRules ? 1 : 0,
              c.servicesFromRules ? 1 : 0, c.lockdown ? 1 : 0, QString::fromUtf8(dumpJson(c.filterConfig))});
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
    QStringList services = client.blockedServices;
    if (!client.domainsFromRules)
        names = client.blockedDomains;
    if (client.domainsFromRules || client.servicesFromRules) {
        const auto device = m_db.findById(*findTable(QStringLiteral("devices")), client.deviceId);
        const QString owner = device ? qstr(device->value("user_id", std::string())) : QString();
        // An entry blocks when it is on, meant for this device (no list = every device) and
        // inside its schedule.
        auto blocks = [&](const Json& row) {
            const Json ids = row.value("device_ids", Json(nullptr));
            const bool forDevice = !ids.is_array()
                || std::find(ids.begin(), ids.end(), Json(sstr(client.deviceId))) != ids.end();
            return forDevice && scheduleBlocksAt(row.value("schedule", Json(nullptr)), when);
        };
        const QString active = QStringLiteral("\"user_id\" = ? AND \"is_active\" = 1");
        if (client.domainsFromRules) {
            for (const Json& row : m_db.select(*findTable(QStringLiteral("custom_rules")), active, {owner})) {
                if (blocks(row))
                    names << normalizeDomain(qstr(row.value("domain", std::string())));
            }
        }
        if (client.servicesFromRules) {
            services.clear();
            for (const Json& row : m_db.select(*findTable(QStringLiteral("blocked_services")), active, {owner})) {
                if (blocks(row))
                    services << qstr(row.value("service_id", std::string()));
            }
        }
    }
    // A blocked service blocks its main domain, as the app's catalogue names it.
    for (const QString& id : services) {
        if (const auto* service = findService(id))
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
