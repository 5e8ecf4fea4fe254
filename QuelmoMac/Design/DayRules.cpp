/*
 * Turns alert records into the day states of a month grid and a week strip, in the zone and locale
 * a CalendarContext carries. violationDays and disconnectDays reduce this month's alerts to sets
 * of day numbers. monthDayStatuses and weekStatuses then place each day against today, the
 * registration cut-off and such a set. The *ToVariant functions give the results as maps keyed
 * "status", "passing" and, for the week, "dayLabel". Each function reads today from the context it
 * gets, so passing one context to all of them keeps their results in agreement.
 */
#include "DayRules.h"

#include <QVariantMap>

#include <algorithm>

namespace quelmo {
namespace {

// A stopReason that is absent (nullopt) compares unequal to "stale_connection", so a disabling
// alert without a reason still counts as off.
bool isOffAlert(const DayAlert& alert)
{
    return (alert.alertType == u"tunnel_disabled" || alert.alertType == u"app_uninstalled")
           && alert.stopReason != QStringLiteral("stale_connection");
}

bool isOnAlert(const DayAlert& alert)
{
    return alert.alertType == u"tunnel_enabled";
}

bool inMonthOf(const QDate& date, const QDate& reference)
{
    return date.year() == reference.year() && date.month() == reference.month();
}

// Inclusive of both ends; nothing is added when first is after last.
void addRange(DaySet& days, int first, int last)
{
    for (int day = first; day <= last; ++day)
        days.insert(day);
}

// The registration day when the registration lies in the current month; 0 means no cut-off.
int registrationCutOff(const std::optional<QDateTime>& registrationDate, const CalendarContext& calendar)
{
    if (!registrationDate || !registrationDate->isValid())
        return 0;
    const QDate registered = calendar.dateOf(*registrationDate);
    return inMonthOf(registered, calendar.today()) ? registered.day() : 0;
}

// Today passes only if the caller says it does so far and no off-alert fell on it.
DayStatus todayStatus(int day, const DaySet& violationDays, bool todayPassing)
{
    return DayStatus::today(todayPassing && !violationDays.contains(day));
}

} // namespace

CalendarContext CalendarContext::current()
{
    return {QDateTime::currentDateTime(), QTimeZone::systemTimeZone(), QLocale()};
}

QString monthLabel(const CalendarContext& calendar)
{
    return calendar.locale.toUpper(calendar.locale.toString(calendar.today(), QStringLiteral("MMMM yyyy")));
}

DaySet violationDays(std::span<const DayAlert> alerts, const CalendarContext& calendar)
{
    const QDate today = calendar.today();
    DaySet days;
    for (const DayAlert& alert : alerts) {
        const QDate date = calendar.dateOf(alert.createdAt);
        if (isOffAlert(alert) && inMonthOf(date, today))
            days.insert(date.day());
    }
    return days;
}

// Off-alerts open a gap and on-alerts close it, read in time order. For example, off on the 3rd,
// on on the 5th and off on the 12th, still disconnected on the 14th, gives {3, 4, 5, 12, 13, 14}.
DaySet disconnectDays(std::span<const DayAlert> alerts, bool isConnected, const CalendarContext& calendar)
{
    const QDate today = calendar.today();
    std::vector<const DayAlert*> kept;
    for (const DayAlert& alert : alerts) {
        if ((isOffAlert(alert) || isOnAlert(alert)) && inMonthOf(calendar.dateOf(alert.createdAt), today))
            kept.push_back(&alert);
    }
    // The sort is stable, so alerts with the same createdAt keep their input order. That order
    // decides whether an off and an on at one instant open or close a gap.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const DayAlert* a, const DayAlert* b) { return a->createdAt < b->createdAt; });

    DaySet days;
    int gapStart = 0; // the first day of the open gap; 0 while none is open
    for (const DayAlert* alert : kept) {
        const int day = calendar.dateOf(alert->createdAt).day();
        if (isOffAlert(*alert)) {
            // Only the first off-alert of a run opens the gap; later ones before an on-alert leave
            // its start unchanged.
            if (gapStart == 0)
                gapStart = day;
        } else if (gapStart != 0) {
            // The day protection came back counts as covered. An on-alert with no open gap changes
            // nothing.
            addRange(days, gapStart, day);
            gapStart = 0;
        }
    }
    // A gap that opens after today (a clock ahead of ours) covers no day yet.
    if (gapStart != 0 && !isConnected)
        addRange(days, gapStart, today.day());
    return days;
}

// Checks run in a fixed order: today, then future, then before registration, then violation. So an
// off-alert on a day before the registration day shows as PreRegistration, not Fail.
std::vector<DayStatus> monthDayStatuses(const DaySet& violationDays, const std::optional<QDateTime>& registrationDate,
                                        bool todayPassing, const CalendarContext& calendar)
{
    const QDate today = calendar.today();
    const QDate first(today.year(), today.month(), 1);
    if (!first.isValid())
        return {};
    const int length = first.daysInMonth();
    if (length <= 0)
        return {};

    std::vector<DayStatus> statuses;
    // Qt counts Monday as 1 and Sunday as 7; the grid starts on Sunday.
    const int leading = first.dayOfWeek() % 7;
    statuses.insert(statuses.end(), leading, DayStatus::of(DayStatus::Kind::Empty));

    const int cutOff = registrationCutOff(registrationDate, calendar);
    for (int day = 1; day <= length; ++day) {
        if (day == today.day())
            statuses.push_back(todayStatus(day, violationDays, todayPassing));
        else if (day > today.day())
            statuses.push_back(DayStatus::of(DayStatus::Kind::Future));
        else if (cutOff > 0 && day < cutOff)
            statuses.push_back(DayStatus::of(DayStatus::Kind::PreRegistration));
        else if (violationDays.contains(day))
            statuses.push_back(DayStatus::of(DayStatus::Kind::Fail));
        else
            statuses.push_back(DayStatus::of(DayStatus::Kind::Pass));
    }
    // The grid is padded to whole weeks. A 31-day month starting on a Wednesday has 3 leading
    // cells, making 34, and gets one trailing cell for 35.
    while (statuses.size() % 7 != 0)
        statuses.push_back(DayStatus::of(DayStatus::Kind::Empty));
    return statuses;
}

QString weekdayLetter(const QLocale& locale, int dayOfWeek)
{
    const QString name = locale.dayName(dayOfWeek, QLocale::NarrowFormat);
    // The C locale names the days 1 to 7: those are no letters.
    const bool letters = std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isLetter(); });
    // The range check keeps the index into the seven letters in bounds; a day outside 1 to 7
    // returns the locale's name unchanged.
    if (letters || dayOfWeek < 1 || dayOfWeek > 7)
        return name;
    return QString(QLatin1Char("MTWTFSS"[dayOfWeek - 1]));
}

std::vector<WeekEntry> weekStatuses(const DaySet& violationDays, const std::optional<QDateTime>& registrationDate,
                                    bool todayPassing, const CalendarContext& calendar)
{
    const QDate today = calendar.today();
    if (!today.isValid())
        return {};
    const int firstWeekday = int(calendar.locale.firstDayOfWeek());
    // Steps back to the locale's first weekday. With today a Wednesday (3): for a Monday start, (3
    // - 1 + 7) % 7 = 2 days back; for a Sunday start (7), (3 - 7 + 7) % 7 = 3 days back.
    const QDate weekStart = today.addDays(-((today.dayOfWeek() - firstWeekday + 7) % 7));
    const int cutOff = registrationCutOff(registrationDate, calendar);

    std::vector<WeekEntry> entries;
    for (int i = 0; i < 7; ++i) {
        const QDate date = weekStart.addDays(i);
        if (!date.isValid())
            continue;
        WeekEntry entry{weekdayLetter(calendar.locale, date.dayOfWeek()), {}};
        if (date == today)
            entry.status = todayStatus(date.day(), violationDays, todayPassing);
        else if (date > today)
            entry.status = DayStatus::of(DayStatus::Kind::Future);
        else if (!inMonthOf(date, today))
            entry.status = DayStatus::of(DayStatus::Kind::PreRegistration);
        else if (cutOff > 0 && date.day() < cutOff)
            entry.status = DayStatus::of(DayStatus::Kind::PreRegistration);
        else if (violationDays.contains(date.day()))
            entry.status = DayStatus::of(DayStatus::Kind::Fail);
        else
            entry.status = DayStatus::of(DayStatus::Kind::Pass);
        entries.push_back(entry);
    }
    return entries;
}

QString dayStatusName(DayStatus::Kind kind)
{
    switch (kind) {
    case DayStatus::Kind::Today: return QStringLiteral("today");
    case DayStatus::Kind::Pass: return QStringLiteral("pass");
    case DayStatus::Kind::Fail: return QStringLiteral("fail");
    case DayStatus::Kind::Future: return QStringLiteral("future");
    case DayStatus::Kind::PreRegistration: return QStringLiteral("preRegistration");
    case DayStatus::Kind::Empty: return QStringLiteral("empty");
    }
    // Reached only for a value outside the enum's named kinds.
    return QStringLiteral("empty");
}

// One map per cell, in grid order, empty cells included.
QVariantList dayStatusesToVariant(const std::vector<DayStatus>& statuses)
{
    QVariantList list;
    for (const DayStatus& status : statuses)
        list.append(QVariantMap{{QStringLiteral("status"), dayStatusName(status.kind)},
                                {QStringLiteral("passing"), status.passing}});
    return list;
}

QVariantList weekStatusesToVariant(const std::vector<WeekEntry>& entries)
{
    QVariantList list;
    for (const WeekEntry& entry : entries)
        list.append(QVariantMap{{QStringLiteral("dayLabel"), entry.dayLabel},
                                {QStringLiteral("status"), dayStatusName(entry.status.kind)},
                                {QStringLiteral("passing"), entry.status.passing}});
    return list;
}

} // namespace quelmo
