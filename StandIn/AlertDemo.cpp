#include "AlertDemo.h"

namespace quelmo::standin {

namespace {

const Table& table(const char* name) { return *findTable(QString::fromLatin1(name)); }

QString ago(int minutes)
{
    return timestampText(QDateTime::currentDateTimeUtc().addSecs(-60 * minutes));
}

Json inserted(Database& db, const char* name, const Json& values)
{
    auto row = db.insert(table(name), values);
    return std::holds_alternative<Json>(row) ? std::get<Json>(row) : Json::object();
}

QString upper(const Json& value)
{
    return value.is_string() ? qstr(value.get<std::string>()).toUpper() : QString();
}

struct Person {
    QString id;
    QString name;
    QString deviceId;
};

// A partner with the computer they protect, registered weeks before anything in the demo
// happened, so their streak has days to count and their activity a device to name. The device
// has the history a real one has: protection switched on when it first connected, and never off
// since (it is connected now).
Person person(Database& db, const QString& name, const QString& avatar, const char* deviceName)
{
    Json row = inserted(db, "users", {{"auth_id", sstr(newUuid())}, {"display_name", sstr(name)}, {"avatar_id", sstr(avatar)}});
    const QString id = text(row, "id");
    const QString registered = ago(6 * 7 * 24 * 60);
    const Json device = inserted(db, "devices", {{"user_id", sstr(id)}, {"device_name", deviceName}, {"platform", "macos"},
                                                 {"tunnel_connected", true}, {"notifications_enabled", true},
                                                 {"last_seen", sstr(ago(3))}, {"last_heartbeat", sstr(ago(3))},
                                                 {"created_at", sstr(registered)}});
    const QString deviceId = text(device, "id");
    inserted(db, "alerts", {{"user_id", sstr(id)}, {"device_id", sstr(deviceId)}, {"alert_type", "tunnel_enabled"},
                            {"severity", "info"}, {"message", "Protection was turned on"}, {"created_at", sstr(registered)}});
    return {id, name, deviceId};
}

// The alert to open, as a feed item without its people: the app names them from their own
// records, as its feeds do.
Json openedItem(const Json& alert)
{
    Json item = Json::object();
    item["id"] = sstr(upper(alert["id"]));
    item["alert"] = {{"id", sstr(upper(alert["id"]))},
                     {"userId", sstr(upper(alert["user_id"]))},
                     {"alertType", alert["alert_type"]},
                     {"message", alert["message"]},
                     {"domain", alert["domain"]},
                     {"faviconUrl", alert["favicon_url"]},
                     {"serviceName", alert["service_name"]},
                     {"createdAt", alert["created_at"]}};
    return item;
}

} // namespace

HttpReply seedAlertDemo(Database& db, Auth& auth, const HttpRequest& request)
{
    if (!request.peer.isLoopback())
        return HttpReply::json(403, restError(QStringLiteral("403"), QStringLiteral("Loopback only")));
    if (request.method != "POST")
        return HttpReply::json(405, restError(QStringLiteral("405"), QStringLiteral("Method not allowed")));

    // The user of the web sign-in page, with the users row the app would make at sign-in.
    HttpRequest signIn;
    signIn.method = "GET";
    signIn.path = QStringLiteral("/login");
    signIn.url = QUrl(QStringLiteral("http://localhost/login?provider=google"));
    const QUrl callback(QString::fromUtf8(auth.signInPage(signIn).headers.value(0).second));
    const auto caller = auth.callerFor(QUrlQuery(callback).queryItemValue(QStringLiteral("access_token")).toUtf8());
    if (!caller || caller->isAnonymous())
        return HttpReply::json(500, restError(QStringLiteral("500"), QStringLiteral("The demo user could not sign in")));
    Access access(db, *caller);
    QString me = access.userId();
    if (me.isEmpty())
        me = text(inserted(db, "users", {{"auth_id", sstr(caller->authId)}, {"display_name", "Jordan Lee"},
                                         {"email", "google.user@quelmo.test"}}),
                  "id");

    const Person maya = person(db, QStringLiteral("Maya Chen"), QStringLiteral("fox"), "Work laptop");
    const Person theo = person(db, QStringLiteral("Theo Park"), QStringLiteral("owl"), "Home desktop");
    for (const Person* partner : {&maya, &theo})
        inserted(db, "partnerships", {{"protected_id", sstr(me)}, {"partner_id", sstr(partner->id)}, {"status", "active"}});
    inserted(db, "partnerships", {{"protected_id", sstr(maya.id)}, {"partner_id", sstr(me)}, {"status", "active"}});

    auto note = [&](const QString& alertId, const QString& from, const QString& to, const char* message, int minutes) {
        Json row{{"alert_id", sstr(alertId)}, {"sender_id", sstr(from)}, {"message", message}, {"created_at", sstr(ago(minutes))}};
        if (!to.isEmpty())
            row["recipient_id"] = sstr(to);
        inserted(db, "alert_notes", row);
    };

    const Json own = inserted(db, "alerts", {{"user_id", sstr(me)}, {"alert_type", "tunnel_disabled"}, {"severity", "critical"},
                                             {"stop_reason", "user_initiated"}, {"message", "Protection was turned off"},
                                             {"created_at", sstr(ago(130))}});
    const QString ownId = text(own, "id");
    for (const Person* partner : {&maya, &theo})
        inserted(db, "alert_recipients", {{"alert_id", sstr(ownId)}, {"partner_id", sstr(partner->id)},
                                          {"pushed_at", sstr(ago(129))}});
    note(ownId, me, {}, "Updating the network drivers, back on in a few minutes.", 120);
    note(ownId, maya.id, me, "Thanks for the heads-up. Everything fine?", 95);
    note(ownId, me, maya.id, "All good, it is back on now.", 90);
    note(ownId, theo.id, me, "Saw this one, ping me if you need anything.", 40);

    const Json theirs = inserted(db, "alerts", {{"user_id", sstr(maya.id)}, {"device_id", sstr(maya.deviceId)},
                                                {"alert_type", "domain_toggled"}, {"severity", "info"},
                                                {"message", "Unblocked reddit.com [Work laptop]"}, {"domain", "reddit.com"},
                                                {"created_at", sstr(ago(300))}});
    const QString theirId = text(theirs, "id");
    inserted(db, "alert_recipients", {{"alert_id", sstr(theirId)}, {"partner_id", sstr(me)}, {"pushed_at", sstr(ago(299))}});
    note(theirId, maya.id, {}, "Needed it for a research thread, blocking it again tonight.", 280);
    note(theirId, me, maya.id, "Sounds fair. How did it go?", 200);
    note(theirId, maya.id, me, "Done and blocked again.", 60);

    const bool partnerAlert = request.queryValue(QStringLiteral("open")) == QLatin1String("partner");
    return HttpReply::json(200, openedItem(partnerAlert ? theirs : own));
}

} // namespace quelmo::standin
