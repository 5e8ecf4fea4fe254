#include "NotificationPreferences.h"

#include <BackendClient.h>

namespace quelmo {

namespace {

using json::field;

constexpr auto preferenceFields = std::make_tuple(
    field("id", &NotificationPreferences::id), field("user_id", &NotificationPreferences::userId),
    field("protection_alerts", &NotificationPreferences::protectionAlerts, true),
    field("blocklist_changes", &NotificationPreferences::blocklistChanges, true),
    field("share_protection_alerts", &NotificationPreferences::shareProtectionAlerts, true),
    field("share_blocklist_changes", &NotificationPreferences::shareBlocklistChanges, true));

constexpr auto upsertFields = std::make_tuple(
    field("user_id", &PrefsUpsert::userId), field("protection_alerts", &PrefsUpsert::protectionAlerts),
    field("blocklist_changes", &PrefsUpsert::blocklistChanges),
    field("share_protection_alerts", &PrefsUpsert::shareProtectionAlerts),
    field("share_blocklist_changes", &PrefsUpsert::shareBlocklistChanges));

const QString table = QStringLiteral("notification_preferences");

// The first row of a list reply (one at most: `user_id` is unique), or the decoding error.
PreferencesResult firstRow(const BackendResult& result)
{
    if (!result.ok())
        return {std::nullopt, result.error};
    try {
        const QList<NotificationPreferences> rows = decodeList<NotificationPreferences>(result.json);
        if (rows.isEmpty())
            return {};
        return {rows.first(), {}};
    } catch (const DecodeError& error) {
        return {std::nullopt, QString::fromStdString(error.what())};
    }
}

} // namespace

NotificationPreferences NotificationPreferences::decode(const Json& json)
{
    return json::decodeFields<NotificationPreferences>(json, preferenceFields);
}

Json NotificationPreferences::encode() const
{
    return json::encodeFields(*this, preferenceFields);
}

Json PrefsUpsert::encode() const
{
    return json::encodeFields(*this, upsertFields);
}

PrefsUpsert preferencesUpsert(const QString& userId, const std::optional<NotificationPreferences>& stored,
                              PreferencePair owned, bool first, bool second)
{
    const NotificationPreferences current = stored.value_or(NotificationPreferences{});
    PrefsUpsert body{userId, current.protectionAlerts, current.blocklistChanges, current.shareProtectionAlerts,
                     current.shareBlocklistChanges};
    if (owned == PreferencePair::Notifications) {
        body.protectionAlerts = first;
        body.blocklistChanges = second;
    } else {
        body.shareProtectionAlerts = first;
        body.shareBlocklistChanges = second;
    }
    return body;
}

QCoro::Task<PreferencesResult> readNotificationPreferences(BackendClient& client, QString userId)
{
    // A list, not a single row: an empty list is a user without a row, which is not a failure.
    const BackendResult result = co_await client.from(table).select().eq(QStringLiteral("user_id"), userId).execute();
    co_return firstRow(result);
}

QCoro::Task<PreferencesResult> writeNotificationPreferences(BackendClient& client, QString userId,
                                                            PreferencePair owned, bool first, bool second)
{
    const PreferencesResult stored = co_await readNotificationPreferences(client, userId);
    if (!stored.ok())
        co_return stored;
    const Json body = preferencesUpsert(userId, stored.row, owned, first, second).encode();
    const BackendResult result =
        co_await client.from(table).upsert(body, QStringLiteral("user_id")).select().execute();
    co_return firstRow(result);
}

} // namespace quelmo
