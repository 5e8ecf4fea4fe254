#include "BlocklistHelpers.h"

#include "DeviceBadgeRules.h"
#include "DomainEntry.h"
#include "ScheduleSheetRules.h"

#include <Models/Json.h>
#include <Models/ServiceCatalogue.h>
#include <Settings.h>

namespace quelmo {

namespace {

std::optional<QList<QUuid>> uuidList(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    QList<QUuid> ids;
    for (const QString& text : value.toStringList()) {
        if (const auto id = parseUuid(text))
            ids << *id;
    }
    return ids;
}

} // namespace

Blocklist::Blocklist(QObject* parent)
    : QObject(parent)
{
}

QVariantList Blocklist::servicesByCategory() const
{
    const QString base = Settings::current().faviconBaseURL;
    QVariantList categories;
    for (const auto& [category, services] : quelmo::servicesByCategory()) {
        QVariantList entries;
        for (const ServiceDefinition& service : services)
            entries << QVariantMap{{QStringLiteral("id"), service.id},
                                   {QStringLiteral("name"), service.name},
                                   {QStringLiteral("primaryDomain"), service.primaryDomain},
                                   {QStringLiteral("iconUrl"), faviconAddress(base, service.primaryDomain)}};
        categories << QVariantMap{{QStringLiteral("category"), category.rawValue()}, {QStringLiteral("services"), entries}};
    }
    return categories;
}

QVariantList Blocklist::timeZoneChoices() const
{
    QVariantList zones;
    const QDateTime now = QDateTime::currentDateTime();
    for (const QTimeZone& zone : MacScheduleSheet::timeZoneChoices())
        zones << QVariantMap{{QStringLiteral("id"), QString::fromUtf8(zone.id())},
                             {QStringLiteral("label"), MacScheduleSheet::timeZoneLabel(zone, now)}};
    return zones;
}

QVariantMap Blocklist::badgeMode(const QVariant& deviceIds, const QVariantList& allDevices, const QString& thisDeviceId) const
{
    QList<QUuid> all;
    QStringList platforms;
    for (const QVariant& device : allDevices) {
        const QVariantMap map = device.toMap();
        all << parseUuid(map.value(QStringLiteral("id")).toString()).value_or(QUuid());
        platforms << map.value(QStringLiteral("platform")).toString();
    }
    const auto ids = uuidList(deviceIds);
    const auto me = parseUuid(thisDeviceId);
    const DeviceBadge::BadgeMode mode = DeviceBadge::badgeMode(ids, all, me);
    static const char* const kinds[] = {"all", "thisDevice", "count", "none"};
    const QList<int> others = DeviceBadge::otherTargetedDevices(ids, all, me);
    const bool phone = !others.isEmpty() && platforms[others.first()] == QLatin1String("ios");
    return {{QStringLiteral("kind"), QString::fromLatin1(kinds[int(mode.kind)])},
            {QStringLiteral("count"), mode.count},
            {QStringLiteral("symbol"), phone ? QStringLiteral("iphone") : QStringLiteral("laptopcomputer")}};
}

QStringList Blocklist::effectiveDeviceIds(const QVariant& deviceIds, const QVariantList& allDevices) const
{
    if (const auto ids = uuidList(deviceIds)) {
        QStringList texts;
        for (const QUuid& id : *ids)
            texts << uuidText(id);
        return texts;
    }
    QStringList texts;
    for (const QVariant& device : allDevices)
        texts << device.toMap().value(QStringLiteral("id")).toString();
    return texts;
}

QVariantMap Blocklist::parseTime(const QString& text) const
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QTime time = MacScheduleSheet::parseTime(text, QDateTime::currentDateTime(), zone).toTimeZone(zone).time();
    return {{QStringLiteral("hour"), time.hour()}, {QStringLiteral("minute"), time.minute()}};
}

QString Blocklist::timeText(int hour, int minute) const
{
    return MacScheduleSheet::pickedTimeText(hour, minute, QDate::currentDate(), QTimeZone::systemTimeZone());
}

QString Blocklist::timeZoneId(const QVariant& schedule) const
{
    std::optional<BlockSchedule> stored;
    if (schedule.isValid() && !schedule.isNull()) {
        BlockSchedule parsed;
        parsed.timezone = schedule.toMap().value(QStringLiteral("timezone")).toString();
        stored = parsed;
    }
    return QString::fromUtf8(MacScheduleSheet::timeZone(stored, QTimeZone::systemTimeZone()).id());
}

QString Blocklist::timeZoneLabel(const QString& zoneId) const
{
    const QByteArray id = zoneId.toUtf8();
    const QTimeZone zone = QTimeZone::isTimeZoneIdAvailable(id) ? QTimeZone(id) : QTimeZone::systemTimeZone();
    return MacScheduleSheet::timeZoneLabel(zone, QDateTime::currentDateTime());
}

} // namespace quelmo
