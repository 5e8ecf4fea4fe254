#include "PartnerSummaries.h"

#include <BackendClient.h>
#include <Models/DeviceOrdering.h>
#include <Models/Json.h>
#include <Models/ReplyRows.h>

namespace quelmo {

QCoro::Task<std::optional<PartnerSummaryMap>> loadPartnerSummaries(BackendClient& client,
                                                                   QList<PartnershipDisplay> partnerships)
{
    QList<PartnershipDisplay> watched;
    QStringList partnerIds;
    for (const PartnershipDisplay& display : partnerships) {
        if (display.currentUserRole == PartnershipDisplay::Role::Partner) {
            watched.append(display);
            partnerIds.append(uuidText(display.partnership.protectedId));
        }
    }
    if (watched.isEmpty())
        co_return std::nullopt;

    const QString userIdColumn = QString::fromLatin1("user_id");
    const QString isActive = QString::fromLatin1("is_active");
    const QString yes = QString::fromLatin1("true");
    const QStringList tunnelTypes = {QString::fromLatin1("tunnel_enabled"), QString::fromLatin1("tunnel_disabled")};
    // All four run at once; their results are taken in a fixed order.
    auto devicesQuery = client.from(QString::fromLatin1("devices")).select().in(userIdColumn, partnerIds).execute();
    auto rulesQuery = client.from(QString::fromLatin1("custom_rules"))
                          .select(userIdColumn)
                          .in(userIdColumn, partnerIds)
                          .eq(isActive, yes)
                          .execute();
    auto servicesQuery = client.from(QString::fromLatin1("blocked_services"))
                             .select(userIdColumn)
                             .in(userIdColumn, partnerIds)
                             .eq(isActive, yes)
                             .execute();
    auto alertsQuery = client.from(QString::fromLatin1("alerts"))
                           .select()
                           .in(userIdColumn, partnerIds)
                           .in(QString::fromLatin1("alert_type"), tunnelTypes)
                           .order(QString::fromLatin1("created_at"), false)
                           .limit(20)
                           .execute();
    const BackendResult devicesResult = co_await std::move(devicesQuery);
    const BackendResult rulesResult = co_await std::move(rulesQuery);
    const BackendResult servicesResult = co_await std::move(servicesQuery);
    const BackendResult alertsResult = co_await std::move(alertsQuery);

    const auto devices = rowsOf<Device>(devicesResult);
    const auto rules = rowsOf<UserIdRow>(rulesResult);
    const auto services = rowsOf<UserIdRow>(servicesResult);
    const auto alerts = rowsOf<QuelmoAlert>(alertsResult);
    if (!devices || !rules || !services || !alerts)
        co_return std::nullopt;

    const auto devicesOf = devicesByUser(*devices);
    const auto rulesOf = rowsByUser(*rules);
    const auto servicesOf = rowsByUser(*services);
    const auto alertsOf = alertsByUser(*alerts);
    PartnerSummaryMap summaries;
    for (const PartnershipDisplay& display : watched) {
        const QString key = userKey(display.partnership.protectedId);
        summaries.insert(display.partnership.id,
                         partnerSummary(mostRecentDevice(devicesOf.value(key)), alertsOf.value(key),
                                        rulesOf.value(key).size(), servicesOf.value(key).size()));
    }
    co_return summaries;
}

QString elapsedText(const QDateTime& since, const QDateTime& now)
{
    const qint64 s = since.secsTo(now);
    if (s < 86400) {
        if (s < 3600)
            return QString::number(s < 120 ? 1 : s / 60) + QLatin1String(" MIN");
        return QStringLiteral("%1H %2 MIN").arg(s / 3600).arg((s / 60) % 60);
    }
    return QStringLiteral("%1D %2H").arg(s / 86400).arg((s / 3600) % 24);
}

namespace {
QString counted(qint64 count, const char* one, const char* many)
{
    return QString::number(count) + u' ' + QLatin1String(count == 1 ? one : many);
}
} // namespace

QString elapsedWords(const QDateTime& since, const QDateTime& now)
{
    const qint64 s = since.secsTo(now);
    // A smaller unit is said only when there is some of it: "2 hours", not "2 hours 0 minutes".
    const auto withRest = [](const QString& whole, qint64 rest, const char* one, const char* many) {
        return rest > 0 ? whole + u' ' + counted(rest, one, many) : whole;
    };
    if (s < 86400) {
        if (s < 3600)
            return counted(s < 120 ? 1 : s / 60, "minute", "minutes");
        return withRest(counted(s / 3600, "hour", "hours"), (s / 60) % 60, "minute", "minutes");
    }
    return withRest(counted(s / 86400, "day", "days"), (s / 3600) % 24, "hour", "hours");
}

} // namespace quelmo
