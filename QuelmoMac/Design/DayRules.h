#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QVariantList>

#include <Models/Alerts.h>

#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quelmo {

// The state of one day in the streak grid and the week strip.
struct DayStatus {
    enum class Kind { Today, Pass, Fail, Future, PreRegistration, Empty };
    Kind kind = Kind::Empty;
    bool passing = false; // only for Today: whether the day counts as protected so far

    static DayStatus today(bool passing) { return {Kind::Today, passing}; }
    static DayStatus of(Kind kind) { return {kind, false}; }
};

struct WeekEntry {
    QString dayLabel;
    DayStatus status;
};

// What the rules read of an alert record.
struct DayAlert {
    QString alertType;
    std::optional<QString> stopReason;
    QDateTime createdAt;
};

// Adapts any alert record with alertType, stopReason and createdAt members.
template <typename Alerts>
std::vector<DayAlert> dayAlerts(const Alerts& alerts)
{
    std::vector<DayAlert> result;
    for (const auto& alert : alerts)
        result.push_back(DayAlert{alert.alertType, alert.stopReason, alert.createdAt});
    return result;
}

inline std::vector<DayAlert> dayAlerts(std::span<const QuelmoAlert> alerts)
{
    return dayAlerts<std::span<const QuelmoAlert>>(alerts);
}

// The calendar the rules work in: the moment taken as now, the user's time zone and locale.
struct CalendarContext {
    QDateTime now;
    QTimeZone zone;
    QLocale locale;

    static CalendarContext current(); // the system clock, zone and locale at the call
    QDate today() const { return now.toTimeZone(zone).date(); }
    QDate dateOf(const QDateTime& moment) const { return moment.toTimeZone(zone).date(); }
};

using DaySet = std::set<int>;

// The current month's name and year ("MMMM yyyy"), upper-cased.
QString monthLabel(const CalendarContext& calendar = CalendarContext::current());

// Days of the current month with an alert that switched protection off.
DaySet violationDays(std::span<const DayAlert> alerts, const CalendarContext& calendar = CalendarContext::current());

// Days of the current month covered by a protection gap, from an off-alert to the next on-alert
// (or to today while protection is still off).
DaySet disconnectDays(std::span<const DayAlert> alerts, bool isConnected,
                      const CalendarContext& calendar = CalendarContext::current());

// The current month laid out in weeks from Sunday: leading and trailing empty cells included.
std::vector<DayStatus> monthDayStatuses(const DaySet& violationDays, const std::optional<QDateTime>& registrationDate,
                                        bool todayPassing, const CalendarContext& calendar = CalendarContext::current());

// The weekday's one-letter label in `locale` (1 Monday to 7 Sunday); the English letter where the
// locale names its days without letters (the C locale numbers them).
QString weekdayLetter(const QLocale& locale, int dayOfWeek);

// The current week in the locale's week order, one entry per day.
std::vector<WeekEntry> weekStatuses(const DaySet& violationDays, const std::optional<QDateTime>& registrationDate,
                                    bool todayPassing, const CalendarContext& calendar = CalendarContext::current());

// The forms the QML views take: {status, passing} and {dayLabel, status, passing}, with status one
// of "today", "pass", "fail", "future", "preRegistration", "empty".
QString dayStatusName(DayStatus::Kind kind);
QVariantList dayStatusesToVariant(const std::vector<DayStatus>& statuses);
QVariantList weekStatusesToVariant(const std::vector<WeekEntry>& entries);

} // namespace quelmo
