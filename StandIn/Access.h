#pragma once

#include "Database.h"

#include <QHash>
#include <QSet>

namespace quelmo::standin {

// Who sends a request: the auth user of a verified access token, or nobody (the anon key alone).
struct Caller {
    QString authId; // lower-case auth user id; empty for the anonymous role
    bool isAnonymous() const { return authId.isEmpty(); }
};

// The row access rules of the public tables, for one caller. Partnerships are read once per
// instance, so make one per request or per event.
//  - a user reads and writes their own rows;
//  - a partner (partner_id of an active partnership) reads the protected user's rows, but of
//    alerts, rules and services only the kinds that user shares with partners: protection
//    events, and blocklist changes (every other alert, the rules and the services); a user
//    without a notification_preferences row shares both;
//  - of another person's users row, both sides of any partnership read the partner profile:
//    the row without its private columns (the sign-in account and the invite code), and
//    anyone finds a row by its exact accountability code (only what an invite needs; see
//    Invites); nobody filters or orders someone else's rows by a private column;
//  - a partnership is inserted only by its partner, for a user found by their current code;
//    its people and its status never change through the table, and only its partner deletes
//    it (the watched person cannot quietly end being watched);
//  - notes are seen by the alert's owner, their sender, their addressee and, when addressed to
//    everyone, the alert's recipients.
class Access {
public:
    Access(Database& db, Caller caller);

    const Caller& caller() const { return m_caller; }
    // The caller's users row id, empty when there is none.
    QString userId();

    bool canRead(const Table& table, const Json& row, bool foundByExactCode = false);
    // `row` as the caller reads it: whole, or another person's users row as its partner profile;
    // nothing when the caller may not read it.
    std::optional<Json> readable(const Table& table, const Json& row);
    // The caller's own users row.
    bool isOwnUser(const Json& row) const;
    // The columns of `table` that only the row's own person reads.
    static bool isPrivateColumn(const Table& table, const QString& column);
    // Deletes, and both sides of an update.
    bool canWrite(const Table& table, const Json& row);
    bool canInsert(const Table& table, const Json& row);
    bool canUpdate(const Table& table, const Json& old, const Json& updated);
    // A row the caller may write, which a delete may also remove.
    bool canDelete(const Table& table, const Json& row);
    // An alert the caller may read (own, or a watched user's).
    bool canReadAlert(const QString& alertId);

private:
    enum class Use { Read, Write };
    bool allows(Use use, const Table& table, const Json& row, bool foundByExactCode);
    struct AlertFacts {
        QString owner;
        QString type;
    };
    struct Sharing {
        bool protection = true;
        bool blocklist = true;
    };
    const AlertFacts& alertFacts(const QString& alertId);
    QString ownerOfAlert(const QString& alertId) { return alertFacts(alertId).owner; }
    const Sharing& sharingOf(const QString& userId);
    bool sharedWithPartners(const QString& table, const QString& owner, const QString& alertType);
    QSet<QString> partnershipUsers(const QString& where, const QStringList& columns);
    const QSet<QString>& watched();
    const QSet<QString>& related();
    bool isRecipient(const QString& alertId);

    Database& m_db;
    Caller m_caller;
    std::optional<QString> m_userId;
    std::optional<QSet<QString>> m_watched;
    std::optional<QSet<QString>> m_related;
    QHash<QString, AlertFacts> m_alerts;
    QHash<QString, Sharing> m_sharing;
};

QString text(const Json& row, const char* key);

} // namespace quelmo::standin
