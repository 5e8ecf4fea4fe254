#include "DeleteAccount.h"

namespace quelmo::standin {

HttpReply deleteAccount(Database& db, Auth& auth, const Caller& caller)
{
    const QString userId = Access(db, caller).userId();
    // Which rows name the user, table by table; children before the rows they point to.
    const QString myAlerts = QStringLiteral("\"alert_id\" IN (SELECT \"id\" FROM \"alerts\" WHERE \"user_id\" = ?)");
    const QList<std::pair<const char*, QString>> owned = {
        {"alert_notes", myAlerts + QStringLiteral(" OR \"sender_id\" = ? OR \"recipient_id\" = ?")},
        {"alert_recipients", myAlerts + QStringLiteral(" OR \"partner_id\" = ?")},
        {"alerts", QStringLiteral("\"user_id\" = ?")},
        {"custom_rules", QStringLiteral("\"user_id\" = ?")},
        {"blocked_services", QStringLiteral("\"user_id\" = ?")},
        {"devices", QStringLiteral("\"user_id\" = ?")},
        {"notification_preferences", QStringLiteral("\"user_id\" = ?")},
        {"partnerships", QStringLiteral("\"protected_id\" = ? OR \"partner_id\" = ?")},
        {"users", QStringLiteral("\"id\" = ?")},
    };

    Json removed = Json::object();
    db.begin();
    if (!userId.isEmpty()) {
        for (const auto& [name, where] : owned) {
            const Table& table = *findTable(QString::fromLatin1(name));
            const QList<Json> rows = db.select(table, where, QVariantList(where.count(QLatin1Char('?')), userId));
            for (const Json& row : rows)
                db.remove(table, text(row, "id"));
            removed[name] = rows.size();
        }
    }
    db.commit();
    auth.deleteUser(caller.authId);

    Json out = Json::object();
    out["success"] = true;
    out["removed"] = removed;
    return HttpReply::json(200, out);
}

} // namespace quelmo::standin
