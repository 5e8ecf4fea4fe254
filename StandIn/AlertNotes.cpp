#include "AlertNotes.h"

#include "Functions.h"

namespace quelmo::standin {

namespace {

const Table& table(const char* name) { return *findTable(QString::fromLatin1(name)); }

bool isRecipient(Database& db, const QString& alertId, const QString& userId)
{
    return !db.select(table("alert_recipients"), QStringLiteral("\"alert_id\" = ? AND \"partner_id\" = ?"),
                      {alertId, userId})
                .isEmpty();
}

} // namespace

QString noteRefusal(Database& db, const QString& alertId, const QString& senderId,
                    const std::optional<QString>& recipientId)
{
    const auto alert = db.findById(table("alerts"), alertId);
    const QString owner = alert ? text(*alert, "user_id") : QString();
    if (owner.isEmpty())
        return QStringLiteral("Alert not found");
    if (senderId.isEmpty() || (senderId != owner && !isRecipient(db, alertId, senderId)))
        return QStringLiteral("Only the alert's owner and its recipients can write notes on it");
    // A partner writes to the owner alone; the owner to one partner, or (without a recipient)
    // to all of them. A partner's note to anyone else would land in a thread not theirs.
    if (senderId != owner)
        return recipientId == owner ? QString() : QStringLiteral("A partner's note goes to the alert's owner");
    if (recipientId && !isRecipient(db, alertId, *recipientId))
        return QStringLiteral("recipient_id must be one of the alert's recipients");
    return {};
}

HttpReply sendAlertNote(Database& db, const Caller& caller, const Json& body)
{
    const auto member = [&](const char* key) -> std::optional<QString> {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? std::optional(qstr(it->get<std::string>())) : std::nullopt;
    };
    const auto alertText = member("alert_id");
    const auto alertId = alertText ? normalizeUuid(*alertText) : std::nullopt;
    const QString message = member("message").value_or(QString()).trimmed();
    if (!alertId || message.isEmpty())
        return functionError(400, QStringLiteral("alert_id and a non-empty message are required"));
    std::optional<QString> recipientId;
    if (body.contains("recipient_id") && !body["recipient_id"].is_null()) {
        const auto given = member("recipient_id");
        recipientId = given ? normalizeUuid(*given) : std::nullopt;
        if (!recipientId)
            return functionError(400, QStringLiteral("recipient_id must be a user id"));
    }

    Access access(db, caller);
    const QString sender = access.userId();
    if (sender.isEmpty() || !access.canReadAlert(*alertId))
        return functionError(404, QStringLiteral("Alert not found"));
    if (const QString refusal = noteRefusal(db, *alertId, sender, recipientId); !refusal.isEmpty())
        return functionError(403, refusal);

    Json note = Json::object();
    note["alert_id"] = sstr(*alertId);
    note["sender_id"] = sstr(sender);
    if (recipientId)
        note["recipient_id"] = sstr(*recipientId);
    note["message"] = sstr(message);
    auto inserted = db.insert(table("alert_notes"), note);
    if (auto* e = std::get_if<ApiError>(&inserted))
        return HttpReply::json(e->status, e->body);
    Json out = Json::object();
    out["success"] = true;
    out["note"] = std::get<Json>(inserted);
    return HttpReply::json(200, out);
}

} // namespace quelmo::standin
