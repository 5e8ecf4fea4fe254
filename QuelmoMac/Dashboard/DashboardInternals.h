/*
 * Holds what the home screen view model's files have in common and how its rows are awaited.
 * `rowsFor` ties a query to a load run: if the rows cannot be decoded it stops that run, and if
 * the run should no longer go on it yields nothing. `rowsWhileHere` only checks that the view
 * model still exists and leaves session checks to its callers. `FeedCache` is filled in one pass
 * by `feeds()`. It keeps every feed both as items and as the variant lists the views read.
 */
#pragma once

// What the home screen view model's files share: the texts of its queries, the two ways a query's
// rows are awaited, and the feed cache.

#include "MacDashboardViewModel.h"

#include <Models/ReplyRows.h>

namespace quelmo {

namespace dashboard::queries {

// Texts used inside coroutines are made here: g++ 12 mishandles literals in coroutine frames.
inline const QString userIdKey = QStringLiteral("user_id");
inline const QString devicesTable = QStringLiteral("devices");
inline const QString alertsTable = QStringLiteral("alerts");
inline const QString partnershipsTable = QStringLiteral("partnerships");
inline const QString usersTable = QStringLiteral("users");
inline const QString rulesTable = QStringLiteral("custom_rules");
inline const QString servicesTable = QStringLiteral("blocked_services");
inline const QString recipientsTable = QStringLiteral("alert_recipients");
inline const QString notesTable = QStringLiteral("alert_notes");
inline const QString userIdColumn = QStringLiteral("user_id");
inline const QString alertIdColumn = QStringLiteral("alert_id");
inline const QString alertTypeColumn = QStringLiteral("alert_type");
inline const QString createdAtColumn = QStringLiteral("created_at");
inline const QString isActiveColumn = QStringLiteral("is_active");
inline const QString statusColumn = QStringLiteral("status");
inline const QString protectedIdColumn = QStringLiteral("protected_id");
inline const QString partnerIdColumn = QStringLiteral("partner_id");
inline const QString idColumn = QStringLiteral("id");
// The column list for `PartnerInfo` rows: the id, display name and avatar of each recipient
// partner.
inline const QString partnerInfoColumns = QStringLiteral("id, display_name, avatar_id");
// Filters compare `is_active` against this text, not against a boolean value.
inline const QString trueValue = QStringLiteral("true");
inline const QString activeValue = QStringLiteral("active");
// "tunnel_disabled" is in both lists. Tunnel types drive protection since and the partners' tunnel
// alert queries; disconnect types drive the month's disconnect days.
inline const QStringList tunnelTypes = {QStringLiteral("tunnel_enabled"), QStringLiteral("tunnel_disabled")};
inline const QStringList disconnectTypes = {QStringLiteral("tunnel_disabled"), QStringLiteral("app_uninstalled")};

} // namespace dashboard::queries

// If the view model is destroyed during the await, it returns nullopt before touching any member.
// If decoding fails, it stops the run through `stopLoad` before returning nullopt. If the run no
// longer goes on, it also returns nullopt. Callers cannot tell these cases apart and simply stop.
template <typename Row>
QCoro::Task<std::optional<QList<Row>>> MacDashboardViewModel::rowsFor(QCoro::Task<BackendResult> query, LoadRun run)
{
    QPointer<MacDashboardViewModel> self(this);
    const BackendResult result = co_await std::move(query);
    if (!self)
        co_return std::nullopt;
    std::optional<QList<Row>> rows = rowsOf<Row>(result);
    if (!rows) {
        stopLoad(run, true);
        co_return std::nullopt;
    }
    if (!goesOn(run))
        co_return std::nullopt;
    co_return rows;
}

// Returns nullopt on destruction or on a decode failure, and never stops a run. Each caller checks
// `isCurrent(session)` itself after the await.
template <typename Row>
QCoro::Task<std::optional<QList<Row>>> MacDashboardViewModel::rowsWhileHere(QCoro::Task<BackendResult> query)
{
    QPointer<MacDashboardViewModel> self(this);
    const BackendResult result = co_await std::move(query);
    if (!self)
        co_return std::nullopt;
    co_return rowsOf<Row>(result);
}

// Built whole by `feeds()` and kept until `m_feedCache` is emptied.
struct MacDashboardViewModel::FeedCache {
    QList<ActivityFeedItem> sent;
    QList<ActivityFeedItem> received;
    QVariantList sentValue;
    QVariantList receivedValue;
    QVariantList recentSentValue;
    QVariantList recentReceivedValue;
};

} // namespace quelmo
