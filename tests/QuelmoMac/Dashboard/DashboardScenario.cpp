/*
 * Seeds the home dashboard's scenario on a running backend: three signed-up people who are
 * partners in both roles, plus their devices, alerts, recipients, notes, rules and services, all
 * timed back from `now`. The constructor writes everything in one fixed order, because later rows
 * use ids returned by earlier inserts: device ids go into alerts, and alert ids go into recipients
 * and notes. addAlert and addDevice each insert a single row as the given person and return the
 * new row's "id". tableRequests and clearTableRequests read and reset the control endpoint's log
 * of REST table requests, so tests can count the queries a load made.
 */
#include "DashboardScenario.h"

#include <QCoroTask>
#include <QTimeZone>

#include <algorithm>

using namespace quelmo;

namespace {

// Every time this file writes goes through here, so all seeded rows share the single text form
// that timestampText produces.
std::string text(const QDateTime& moment)
{
    return timestampText(moment).toStdString();
}

} // namespace

QString DashboardScenario::addAlert(const TestPerson& person, const char* type, const QDateTime& createdAt,
                                    const std::optional<QString>& deviceId, const std::optional<QString>& stopReason,
                                    const std::optional<QString>& domain)
{
    // Severity is always "info". The optional fields below are only set when given, so an omitted
    // one is absent from the row rather than null.
    Json row{{"user_id", person.userId.toStdString()}, {"alert_type", type}, {"severity", "info"},
             {"created_at", text(createdAt)}};
    if (deviceId)
        row["device_id"] = deviceId->toStdString();
    if (stopReason)
        row["stop_reason"] = stopReason->toStdString();
    // A domain alert also gets a message built from the domain; for example, reddit.com gives
    // "Blocked reddit.com".
    if (domain) {
        row["domain"] = domain->toStdString();
        row["message"] = ("Blocked " + *domain).toStdString();
    }
    // The insert runs with `person`'s client, and the returned id is read from the "id" field of
    // the row the insert hands back.
    return textOf(person.insert(QStringLiteral("alerts"), row), "id");
}

QString DashboardScenario::addDevice(const TestPerson& person, const char* name, const char* platform, bool connected,
                                     const QDateTime& lastSeen, const QDateTime& createdAt)
{
    // notifications_enabled is always true here, and the view-model tests expect a partner summary
    // to report it as set.
    const Json row{{"user_id", person.userId.toStdString()}, {"device_name", name}, {"platform", platform},
                   {"tunnel_connected", connected}, {"notifications_enabled", true},
                   {"last_seen", text(lastSeen)}, {"created_at", text(createdAt)}};
    return textOf(person.insert(QStringLiteral("devices"), row), "id");
}

CalendarContext DashboardScenario::calendar() const
{
    // An offset of 3600 seconds puts the tests' calendar at UTC+1. For example, 23:30 UTC on the
    // last day of a month falls on the 1st in this calendar.
    return {now, QTimeZone(3600), QLocale(QLocale::English)};
}

DashboardScenario::DashboardScenario(StandInPeople& standIn, QDateTime at)
    : now(std::move(at))
{
    // Olivia's user id is the value the partnership query below filters on.
    olivia = standIn.signUp(QStringLiteral("Olivia Stone"));
    alex = standIn.signUp(QStringLiteral("Alex Doe"));
    bea = standIn.signUp(QStringLiteral("Bea"), QStringLiteral("bea@example.com"));
    // Alex's avatar "fox" is what the feeds and recipient lists later expect for him.
    alex.update(QStringLiteral("users"), alex.userId, Json{{"avatar_id", "fox"}});
    // Bea goes by her e-mail address.
    bea.update(QStringLiteral("users"), bea.userId, Json{{"display_name", nullptr}});
    // These four links pair Olivia with each of the other two in both orders, so every pair are
    // partners in both roles.
    standIn.link(alex, olivia);
    standIn.link(bea, olivia);
    standIn.link(olivia, alex);
    standIn.link(olivia, bea);
    // This reads the partnerships with Olivia as partner_id (those in which she watches someone)
    // to learn their two ids. QCoro::waitFor blocks until the query ends.
    const BackendResult watching = QCoro::waitFor(olivia.client->from(QStringLiteral("partnerships"))
                                                      .select()
                                                      .eq(QStringLiteral("partner_id"), olivia.userId)
                                                      .execute());
    // protected_id is upper-cased before the comparison with alex.userId, so the row's letter case
    // does not matter. Any other row is taken as Bea's.
    for (const Json& row : watching.json) {
        (textOf(row, "protected_id").toUpper() == alex.userId ? watchesAlex : watchesBea) = textOf(row, "id");
    }

    // One day in seconds; every time below is a count of seconds before `now` passed to ago().
    const qint64 day = 86400;
    // The Old MacBook is off and was last seen 300 seconds ago, while the Work Mac is connected,
    // so the view model picks the Work Mac as the current device.
    oldMac = addDevice(olivia, "Old MacBook", "macos", false, ago(300), ago(80 * day));
    workMac = addDevice(olivia, "Work Mac", "macos", true, ago(2 * 3600), ago(35 * day));
    alexMac = addDevice(alex, "Alex's Mac", "macos", true, ago(600), ago(100 * day));
    beaPhone = addDevice(bea, "Bea's iPhone", "ios", false, ago(14 * 3600), ago(50 * day));

    // Olivia's alerts, newest first once read: a stale stop of the old Mac (in no feed), a
    // blocked domain, the start of the work Mac's protection, an earlier stop, a removal on the
    // 3rd, a stop on the 1st (late on the 30th in UTC) and one of last month.
    const QString stale = QStringLiteral("stale_connection");
    addAlert(olivia, "tunnel_disabled", ago(16 * 3600), oldMac, stale);
    domainAlert = addAlert(olivia, "domain_blocked", ago(27 * 3600), workMac, std::nullopt, QStringLiteral("reddit.com"));
    addAlert(olivia, "tunnel_enabled", ago(2 * day + 4 * 3600), workMac);
    stopAlert = addAlert(olivia, "tunnel_disabled", ago(3 * day + 2 * 3600), workMac, QStringLiteral("user_initiated"));
    // (Early in a month, a day that has not come yet is an hour ago instead.)
    const QDate firstOfMonth = calendar().today().addDays(1 - calendar().today().day());
    // Each fixed date is capped at one hour ago, so a day of the month that has not yet come moves
    // into the past. With now at 20 December 12:00 UTC, 3 December 08:00 UTC is earlier and is
    // kept as it is.
    auto past = [this](QDate date, QTime time) { return std::min(QDateTime(date, time, Qt::UTC), ago(3600)); };
    addAlert(olivia, "app_uninstalled", past(firstOfMonth.addDays(2), QTime(8, 0)), oldMac);
    // 23:30 UTC on the day before the 1st is 00:30 on the 1st at UTC+1, so this stop counts as a
    // disconnect on day 1.
    addAlert(olivia, "tunnel_disabled", past(firstOfMonth.addDays(-1), QTime(23, 30)), workMac);
    // Ten days before the 1st falls in last month, so this stop stays out of the month's
    // disconnect days.
    addAlert(olivia, "tunnel_disabled", past(firstOfMonth.addDays(-10), QTime(10, 0)), workMac);

    // Sent to Alex (pushed) and Bea (queued); the stop only to Alex.
    olivia.insert(QStringLiteral("alert_recipients"),
                  Json::array({{{"alert_id", domainAlert.toStdString()}, {"partner_id", alex.userId.toStdString()},
                                {"pushed_at", text(ago(27 * 3600))}},
                               {{"alert_id", domainAlert.toStdString()}, {"partner_id", bea.userId.toStdString()}},
                               {{"alert_id", stopAlert.toStdString()}, {"partner_id", alex.userId.toStdString()},
                                {"pushed_at", text(ago(3 * day))}}}));
    // Olivia's note has no recipient_id, and Alex's reply below has one; together they give the
    // domain alert two notes.
    olivia.insert(QStringLiteral("alert_notes"), Json{{"alert_id", domainAlert.toStdString()},
                                                      {"sender_id", olivia.userId.toStdString()},
                                                      {"message", "Work research"}});
    alex.insert(QStringLiteral("alert_notes"), Json{{"alert_id", domainAlert.toStdString()},
                                                    {"sender_id", alex.userId.toStdString()},
                                                    {"recipient_id", olivia.userId.toStdString()},
                                                    {"message", "OK, thanks"}});
    // This single active domain rule is what makes Olivia's blocklist non-empty.
    olivia.insert(QStringLiteral("custom_rules"),
                  Json{{"user_id", olivia.userId.toStdString()}, {"domain", "reddit.com"}, {"is_active", true}});

    // Alex: protected since a start on his Mac, three active rules of four, one service.
    addAlert(alex, "tunnel_enabled", ago(5 * day), alexMac);
    // Alex's domain alert is sent to Olivia with no pushed_at, and Olivia's note on it gives it
    // one note.
    alexAlert = addAlert(alex, "domain_blocked", ago(20 * 3600), alexMac, std::nullopt, QStringLiteral("x.com"));
    alex.insert(QStringLiteral("alert_recipients"),
                Json{{"alert_id", alexAlert.toStdString()}, {"partner_id", olivia.userId.toStdString()}});
    olivia.insert(QStringLiteral("alert_notes"), Json{{"alert_id", alexAlert.toStdString()},
                                                      {"sender_id", olivia.userId.toStdString()},
                                                      {"recipient_id", alex.userId.toStdString()},
                                                      {"message", "Everything fine?"}});
    // Three active rules plus one inactive rule, so a count of active rules gives 3 out of 4 rows.
    Json rules = Json::array();
    for (const char* domain : {"a.example", "b.example", "c.example"})
        rules.push_back({{"user_id", alex.userId.toStdString()}, {"domain", domain}, {"is_active", true}});
    rules.push_back({{"user_id", alex.userId.toStdString()}, {"domain", "off.example"}, {"is_active", false}});
    alex.insert(QStringLiteral("custom_rules"), rules);
    alex.insert(QStringLiteral("blocked_services"),
                Json{{"user_id", alex.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}, {"is_active", true}});

    // Bea: her phone went off; two services.
    addAlert(bea, "tunnel_disabled", ago(15 * 3600), beaPhone, QStringLiteral("user_initiated"));
    bea.insert(QStringLiteral("blocked_services"),
               Json::array({{{"user_id", bea.userId.toStdString()}, {"service_id", "youtube"}, {"service_name", "YouTube"}, {"is_active", true}},
                            {{"user_id", bea.userId.toStdString()}, {"service_id", "reddit"}, {"service_name", "Reddit"}, {"is_active", true}}}));
}

// The control endpoint is asked only for requests under /rest/v1/, and each is formatted as
// "METHOD path?query". The body is parsed without throwing, so a malformed body or a non-array one
// gives an empty list.
QStringList tableRequests(const StandInPeople& standIn)
{
    const HttpResponse response = standIn.control("GET", QStringLiteral("/control/requests?path=/rest/v1/"));
    const Json body = Json::parse(response.body.toStdString(), nullptr, false);
    QStringList out;
    if (!body.is_array())
        return out;
    for (const Json& request : body)
        out << QStringLiteral("%1 %2?%3").arg(textOf(request, "method"), textOf(request, "path"), textOf(request, "query"));
    return out;
}

// This empties the request log, so later calls to tableRequests count only what came after.
void clearTableRequests(const StandInPeople& standIn)
{
    standIn.control("DELETE", QStringLiteral("/control/requests"));
}
