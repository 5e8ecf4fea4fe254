#include "Invites.h"

#include <QDateTime>
#include <QSqlQuery>

namespace quelmo::standin {

namespace {

QString isoNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString isoSince(std::chrono::minutes ago)
{
    return QDateTime::currentDateTimeUtc().addSecs(-qint64(ago.count()) * 60).toString(Qt::ISODateWithMs);
}

} // namespace

Invites::Invites(Database& db)
    : m_db(db)
{
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS invite_lookups (caller_id TEXT, user_id TEXT, code TEXT, "
                            "PRIMARY KEY (caller_id, user_id))"));
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS invite_misses (caller TEXT, at TEXT)"));
}

std::optional<ApiError> Invites::admitLookup(Access& access)
{
    const QString caller = access.caller().authId;
    if (caller.isEmpty())
        return std::nullopt;
    QSqlQuery misses = m_db.run(QStringLiteral("SELECT at FROM invite_misses WHERE caller = ? AND at > ? ORDER BY at"),
                                {caller, isoSince(window)});
    QStringList recent;
    while (misses.next())
        recent << misses.value(0).toString();
    if (recent.size() < maxWrongCodes)
        return std::nullopt;
    // Free again once enough of the recent misses have aged out of the window.
    const QDateTime freeAt = QDateTime::fromString(recent[recent.size() - maxWrongCodes], Qt::ISODateWithMs)
                                 .addSecs(qint64(window.count()) * 60);
    const qint64 minutes = qMax<qint64>(1, (QDateTime::currentDateTimeUtc().secsTo(freeAt) + 59) / 60);
    return apiError(429, QStringLiteral("QL429"),
                    QStringLiteral("Too many wrong invite codes. Try again in %1 minute%2.")
                        .arg(minutes)
                        .arg(minutes == 1 ? QString() : QStringLiteral("s")));
}

void Invites::recordLookup(Access& access, const QString& code, const QList<Json>& found)
{
    const QString caller = access.caller().authId;
    if (caller.isEmpty())
        return;
    if (found.isEmpty()) {
        m_db.run(QStringLiteral("INSERT INTO invite_misses (caller, at) VALUES (?, ?)"), {caller, isoNow()});
        return;
    }
    const QString me = access.userId();
    for (const Json& user : found) {
        const QString id = text(user, "id");
        if (!me.isEmpty() && !id.isEmpty() && id != me)
            m_db.run(QStringLiteral("INSERT OR REPLACE INTO invite_lookups (caller_id, user_id, code) VALUES (?, ?, ?)"),
                     {me, id, code});
    }
}

bool Invites::mayInsertPartnership(Database& db, Access& access, const Json& row)
{
    const QString me = access.userId();
    const QString watched = text(row, "protected_id");
    if (me.isEmpty() || text(row, "partner_id") != me || watched.isEmpty() || watched == me)
        return false;
    const auto user = db.findById(*findTable(QStringLiteral("users")), watched);
    if (!user)
        return false;
    QSqlQuery lookup = db.run(QStringLiteral("SELECT code FROM invite_lookups WHERE caller_id = ? AND user_id = ?"),
                              {me, watched});
    return lookup.next() && lookup.value(0).toString() == text(*user, "accountability_code");
}

Json Invites::inviteView(const Json& user)
{
    Json view = Json::object();
    for (const char* key : {"id", "display_name", "avatar_id", "accountability_code"}) {
        if (user.contains(key))
            view[key] = user[key];
    }
    return view;
}

} // namespace quelmo::standin
