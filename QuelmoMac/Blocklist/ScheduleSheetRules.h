#pragma once

#include <Models/BlockSchedule.h>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <optional>

// The schedule sheet's rules about times of day and time zones, apart from its view so they can
// be checked with fixed clocks and zones.
namespace quelmo::MacScheduleSheet {

// The moment a stored time text stands for today in `zone` (the machine's): its two integers
// as hour and minute, out-of-range values rolling over as the calendar counts them ("25:00" is
// 01:00 tomorrow). Text without exactly two integers, or one no calendar can place, is `now`.
QDateTime parseTime(QStringView text, const QDateTime& now, const QTimeZone& zone);

// "%02d:%02d" of the hour and minute of `time` in `zone`.
QString timeText(const QDateTime& time, const QTimeZone& zone);

// The moment a clock reading stands for on `day` in `zone`. A reading the zone skips that day
// (the hour the clocks spring forward over) becomes the first time after it that exists there,
// as a calendar asked for the next matching time gives it: 02:30 on such a day is 03:00.
QDateTime clockTime(const QDate& day, const QTime& clock, const QTimeZone& zone);

// What a picker's hour and minute are saved as on `day`: "%02d:%02d" of `clockTime`.
QString pickedTimeText(int hour, int minute, const QDate& day, const QTimeZone& zone);

// The zone a schedule names when the zone database knows it; otherwise `current`.
QTimeZone timeZone(const std::optional<BlockSchedule>& schedule, const QTimeZone& current);

// The zones of the menu: a fixed list of 26, those the database knows, preceded by `current`
// when it is not among them.
QList<QTimeZone> timeZoneChoices(const QTimeZone& current);
// The same for the machine's zone, made once for the life of the process.
const QList<QTimeZone>& timeZoneChoices();

// "Hong Kong (HKT)": the last part of the identifier with blanks for underscores, and the
// zone's abbreviation at `at`.
QString timeZoneLabel(const QTimeZone& zone, const QDateTime& at);

} // namespace quelmo::MacScheduleSheet
