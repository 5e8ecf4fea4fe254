/*
 * Converts schedule times between their "HH:MM" text and moments in a chosen time zone, and
 * supplies the zones a schedule sheet offers. `parseTime` reads text against today's date in the
 * zone and falls back to `now` on unreadable input. `clockTime` settles a wall-clock reading on
 * the first minute the zone really shows, so a time inside a skipped stretch moves forward.
 * `timeText` and `pickedTimeText` format a moment back. `timeZone` prefers the schedule's stored
 * zone, and `timeZoneChoices` lists the known zones with the current one.
 */
#include "ScheduleSheetRules.h"

#include <QStringList>

namespace quelmo::MacScheduleSheet {

namespace {

// Zones the system does not know are skipped by `timeZoneChoices`, so the offered list can be
// shorter than this one.
const char* const kZoneIds[] = {
    "America/New_York", "America/Chicago", "America/Denver", "America/Los_Angeles", "America/Anchorage",
    "Pacific/Honolulu", "America/Phoenix", "America/Toronto", "America/Vancouver", "Europe/London",
    "Europe/Paris", "Europe/Berlin", "Europe/Amsterdam", "Europe/Rome", "Europe/Madrid",
    "Asia/Tokyo", "Asia/Shanghai", "Asia/Hong_Kong", "Asia/Singapore", "Asia/Kolkata",
    "Asia/Dubai", "Australia/Sydney", "Australia/Melbourne", "Pacific/Auckland", "America/Sao_Paulo",
    "America/Mexico_City",
};

// Seconds from midnight for a clock reading, unless the numbers are beyond any calendar.
std::optional<qint64> secondsOfDay(qint64 hour, qint64 minute)
{
    // At this bound, 2^40 * 3600 is still far below the qint64 maximum, so the sum cannot
    // overflow.
    constexpr qint64 limit = qint64(1) << 40;
    if (hour <= -limit || hour >= limit || minute <= -limit || minute >= limit)
        return std::nullopt;
    return hour * 3600 + minute * 60;
}

} // namespace

QDateTime parseTime(QStringView text, const QDateTime& now, const QTimeZone& zone)
{
    const auto components = BlockSchedule::timeComponents(text);
    if (!components)
        return now;
    const auto [hour, minute] = *components;
    const QDate today = now.toTimeZone(zone).date();
    // A normal reading goes through `clockTime` to step over daylight-saving gaps. Out-of-range
    // numbers are counted from midnight instead, so 25:30 gives 25*3600 + 30*60 = 91800 seconds,
    // 01:30 the next day.
    if (hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59)
        return clockTime(today, QTime(int(hour), int(minute)), zone);
    const auto seconds = secondsOfDay(hour, minute);
    const QDateTime composed = seconds ? QDateTime(today, QTime(0, 0), zone).addSecs(*seconds) : QDateTime();
    return composed.isValid() ? composed : now;
}

QString timeText(const QDateTime& time, const QTimeZone& zone)
{
    // An invalid moment formats as "00:00".
    const QTime clock = time.isValid() ? time.toTimeZone(zone).time() : QTime(0, 0);
    return QString::asprintf("%02d:%02d", clock.hour(), clock.minute());
}

QDateTime clockTime(const QDate& day, const QTime& clock, const QTimeZone& zone)
{
    // Minute by minute from the reading: the first one the zone really shows on that day. A
    // skipped stretch lasts an hour or two, so this stops long before the day is over.
    QDateTime reading(day, clock, Qt::UTC); // a plain reading, with no gaps of its own
    for (int minute = 0; minute < 24 * 60; ++minute, reading = reading.addSecs(60)) {
        // A reading the zone skips does not convert back to the same date and time, so the round
        // trip rejects it.
        const QDateTime moment(reading.date(), reading.time(), zone);
        if (moment.isValid() && moment.toTimeZone(zone).time() == reading.time()
            && moment.toTimeZone(zone).date() == reading.date())
            return moment;
    }
    // No minute of the day matched, so Qt's own handling of the reading decides.
    return QDateTime(day, clock, zone);
}

QString pickedTimeText(int hour, int minute, const QDate& day, const QTimeZone& zone)
{
    return timeText(clockTime(day, QTime(hour, minute), zone), zone);
}

QTimeZone timeZone(const std::optional<BlockSchedule>& schedule, const QTimeZone& current)
{
    // An empty or unknown stored zone falls back to `current`.
    if (schedule && !schedule->timezone.isEmpty()) {
        const QByteArray id = schedule->timezone.toUtf8();
        if (QTimeZone::isTimeZoneIdAvailable(id))
            return QTimeZone(id);
    }
    return current;
}

QList<QTimeZone> timeZoneChoices(const QTimeZone& current)
{
    QList<QTimeZone> zones;
    bool hasCurrent = false;
    for (const char* id : kZoneIds) {
        if (!QTimeZone::isTimeZoneIdAvailable(id))
            continue;
        zones.append(QTimeZone(id));
        // Zones are compared by id, so a listed zone equal to `current` keeps its place in the
        // list.
        hasCurrent = hasCurrent || zones.last().id() == current.id();
    }
    if (!hasCurrent)
        zones.prepend(current);
    return zones;
}

const QList<QTimeZone>& timeZoneChoices()
{
    // The static is built on the first call, so a later change of the system zone is not
    // reflected.
    static const QList<QTimeZone> zones = timeZoneChoices(QTimeZone::systemTimeZone());
    return zones;
}

QString timeZoneLabel(const QTimeZone& zone, const QDateTime& at)
{
    const QString id = QString::fromUtf8(zone.id());
    // "America/New_York" becomes "New York" plus the zone's abbreviation at `at`, and an id with
    // no slash is used whole.
    const QStringList parts = id.split(u'/', Qt::SkipEmptyParts);
    QString name = parts.isEmpty() ? id : parts.last();
    name.replace(u'_', u' ');
    return name + QStringLiteral(" (") + zone.abbreviation(at) + u')';
}

} // namespace quelmo::MacScheduleSheet
