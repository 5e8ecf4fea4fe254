#pragma once

#include "Json.h"

#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <optional>

namespace quelmo {

class BackendClient;

// One row of `notification_preferences`, at most one per user. Two pairs of switches: what the
// user is told about partners (`protectionAlerts`, `blocklistChanges`) and what partners may see
// of the user (`shareProtectionAlerts`, `shareBlocklistChanges`). A switch that is absent or null
// in the row reads as true.
struct NotificationPreferences {
    std::optional<QUuid> id;
    QString userId;
    bool protectionAlerts = true;
    bool blocklistChanges = true;
    bool shareProtectionAlerts = true;
    bool shareBlocklistChanges = true;

    static NotificationPreferences decode(const Json& json);
    Json encode() const;
};

// The body of every write: the user id as the settings store holds it and all four switches,
// never an id.
struct PrefsUpsert {
    QString userId;
    bool protectionAlerts = true;
    bool blocklistChanges = true;
    bool shareProtectionAlerts = true;
    bool shareBlocklistChanges = true;

    Json encode() const;
    bool operator==(const PrefsUpsert&) const = default;
};

// The pair of switches a screen owns; it writes the other pair back as stored.
enum class PreferencePair {
    Notifications, // protection_alerts, blocklist_changes: the settings screen
    Sharing,       // share_protection_alerts, share_blocklist_changes: the partners screen
};

// The write rule: the owned pair with its new values, the other pair from the row as read, or
// true for both when the user has no row yet (what a missing row stands for).
PrefsUpsert preferencesUpsert(const QString& userId, const std::optional<NotificationPreferences>& stored,
                              PreferencePair owned, bool first, bool second);

// A user's row as read or written: `row` none with an empty `error` means the user has no row.
struct PreferencesResult {
    std::optional<NotificationPreferences> row;
    QString error;

    bool ok() const { return error.isEmpty(); }
};

// Reads the user's row. A missing row is no error; a failed request or a row that does not
// decode is.
QCoro::Task<PreferencesResult> readNotificationPreferences(BackendClient& client, QString userId);

// Writes the owned pair: reads the row again right before the upsert (conflict column
// "user_id") and carries the other pair over. When that read fails nothing is written, so a
// stored choice is never overwritten with values that were not read. Returns the stored row, or
// the error of the read or of the upsert.
QCoro::Task<PreferencesResult> writeNotificationPreferences(BackendClient& client, QString userId,
                                                           PreferencePair owned, bool first, bool second);

} // namespace quelmo
