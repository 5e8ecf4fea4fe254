#include "Access.h"

#include "AlertNotes.h"
#include "Invites.h"

namespace quelmo::standin {

QString text(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return {};
    return qstr(it->get<std::string>());
}

Access::Access(Database& db, Caller caller)
    : m_db(db)
    , m_caller(std::move(caller))
{
}

QString Access::userId()
{
    if (!m_userId) {
        m_userId = QString();
        if (!m_caller.isAnonymous()) {
            const auto rows = m_db.select(*findTable(QStringLiteral("users")), QStringLiteral("\"auth_id\" = ?"),
                                          {m_caller.authId});
            if (!rows.isEmpty())
                m_userId = text(rows.first(), "id");
        }
    }
    return *m_userId;
}

QSet<QString> Access::partnershipUsers(const QString& where, const QStringList& columns)
{
    QSet<QString> users;
    if (userId().isEmpty())
        return users;
    const QVariantList binds(where.count(QLatin1Char('?')), userId());
    for (const Json& row : m_db.select(*findTable(QStringLiteral("partnerships")), where, binds)) {
        for (const QString& column : columns)
            users.insert(text(row, column.toLatin1().constData()));
    }
    users.remove(QString());
    return users;
}

const QSet<QString>& Access::watched()
{
    if (!m_watched)
        m_watched = partnershipUsers(QStringLiteral("\"partner_id\" = ? AND \"status\" = 'active'"),
                                     {QStringLiteral("protected_id")});
    return *m_watched;
}

const QSet<QString>& Access::related()
{
    if (!m_related)
        m_related = partnershipUsers(QStringLiteral("\"partner_id\" = ? OR \"protected_id\" = ?"),
                                     {QStringLiteral("protected_id"), QStringLiteral("partner_id")});
    return *m_related;
}

const Access::AlertFacts& Access::alertFacts(const QString& alertId)
{
    auto it = m_alerts.find(alertId);
    if (it == m_alerts.end()) {
        const auto alert = m_db.findById(*findTable(QStringLiteral("alerts")), alertId);
        it = m_alerts.insert(alertId, alert ? AlertFacts{text(*alert, "user_id"), text(*alert, "alert_type")}
                                            : AlertFacts{});
    }
    return *it;
}

const Access::Sharing& Access::sharingOf(const QString& userId)
{
    auto it = m_sharing.find(userId);
    if (it == m_sharing.end()) {
        Sharing sharing;
        const auto rows = m_db.select(*findTable(QStringLiteral("notification_preferences")),
                                      QStringLiteral("\"user_id\" = ?"), {userId});
        if (!rows.isEmpty()) {
            const Json& row = rows.first();
            sharing.protection = row.value("share_protection_alerts", Json(true)) != Json(false);
            sharing.blocklist = row.value("share_blocklist_changes", Json(true)) != Json(false);
        }
        it = m_sharing.insert(userId, sharing);
    }
    return *it;
}

// The switches of the settings screen: protection events under one, every other alert and the
// blocklist itself under the other.
bool Access::sharedWithPartners(const QString& table, const QString& owner, const QString& alertType)
{
    static const QStringList protectionTypes = {QStringLiteral("tunnel_enabled"), QStringLiteral("tunnel_disabled"),
                                                QStringLiteral("app_uninstalled")};
    if (table == QLatin1String("alerts")) {
        const Sharing& sharing = sharingOf(owner);
        return protectionTypes.contains(alertType) ? sharing.protection : sharing.blocklist;
    }
    if (table == QLatin1String("custom_rules") || table == QLatin1String("blocked_services"))
        return sharingOf(owner).blocklist;
    return true;
}

bool Access::canReadAlert(const QString& alertId)
{
    const AlertFacts& alert = alertFacts(alertId);
    if (alert.owner.isEmpty() || userId().isEmpty())
        return false;
    if (alert.owner == userId())
        return true;
    if (watched().contains(alert.owner) && sharedWithPartners(QStringLiteral("alerts"), alert.owner, alert.type))
        return true;
    // Whoever an alert was sent to keeps its conversation.
    return isRecipient(alertId);
}

bool Access::isRecipient(const QString& alertId)
{
    if (userId().isEmpty())
        return false;
    return !m_db.select(*findTable(QStringLiteral("alert_recipients")),
                        QStringLiteral("\"alert_id\" = ? AND \"partner_id\" = ?"), {alertId, userId()})
                .isEmpty();
}

bool Access::canRead(const Table& table, const Json& row, bool foundByExactCode)
{
    return allows(Use::Read, table, row, foundByExactCode);
}

bool Access::isPrivateColumn(const Table& table, const QString& column)
{
    return table.name == QLatin1String("users")
        && (column == QLatin1String("auth_id") || column == QLatin1String("accountability_code"));
}

bool Access::isOwnUser(const Json& row) const
{
    return !m_caller.isAnonymous() && text(row, "auth_id") == m_caller.authId;
}

std::optional<Json> Access::readable(const Table& table, const Json& row)
{
    if (!canRead(table, row))
        return std::nullopt;
    if (table.name != QLatin1String("users") || isOwnUser(row))
        return row;
    Json profile = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
        if (!isPrivateColumn(table, qstr(it.key())))
            profile[it.key()] = it.value();
    }
    return profile;
}

bool Access::canWrite(const Table& table, const Json& row)
{
    return allows(Use::Write, table, row, false);
}

bool Access::canInsert(const Table& table, const Json& row)
{
    if (table.name == QLatin1String("partnerships"))
        return Invites::mayInsertPartnership(m_db, *this, row);
    return canWrite(table, row);
}

bool Access::canUpdate(const Table& table, const Json& old, const Json& updated)
{
    if (!canWrite(table, old) || !canWrite(table, updated))
        return false;
    if (table.name != QLatin1String("partnerships"))
        return true;
    // Either side could otherwise pause the other's view, or point the row at someone else.
    for (const char* column : {"protected_id", "partner_id", "status"}) {
        if (text(old, column) != text(updated, column))
            return false;
    }
    return true;
}

bool Access::canDelete(const Table& table, const Json& row)
{
    if (!canWrite(table, row))
        return false;
    return table.name != QLatin1String("partnerships") || text(row, "partner_id") == userId();
}

// Each table's read and write rules side by side, behind the checks they share.
bool Access::allows(Use use, const Table& table, const Json& row, bool foundByExactCode)
{
    if (m_caller.isAnonymous())
        return false;
    const bool reading = use == Use::Read;
    const QString& name = table.name;
    if (name == QLatin1String("users")) {
        if (isOwnUser(row))
            return true;
        return reading && (foundByExactCode || related().contains(text(row, "id")));
    }
    const QString me = userId();
    if (me.isEmpty())
        return false;
    if (name == QLatin1String("partnerships"))
        return text(row, "protected_id") == me || text(row, "partner_id") == me;
    if (name == QLatin1String("alert_recipients")) {
        const QString alertId = text(row, "alert_id");
        if (!reading)
            return ownerOfAlert(alertId) == me;
        return text(row, "partner_id") == me || canReadAlert(alertId);
    }
    if (name == QLatin1String("alert_notes")) {
        const QString alertId = text(row, "alert_id");
        if (!reading) {
            const QString recipient = text(row, "recipient_id");
            return text(row, "sender_id") == me
                && noteRefusal(m_db, alertId, me, recipient.isEmpty() ? std::nullopt : std::optional(recipient)).isEmpty();
        }
        if (ownerOfAlert(alertId) == me || text(row, "sender_id") == me || text(row, "recipient_id") == me)
            return true;
        return text(row, "recipient_id").isEmpty() && isRecipient(alertId);
    }
    const QString owner = text(row, "user_id");
    if (owner.isEmpty())
        return false;
    if (owner == me)
        return true;
    return reading && watched().contains(owner) && sharedWithPartners(name, owner, text(row, "alert_type"));
}

} // namespace quelmo::standin
