/*
 * Formats moments and schedule badges for the views. Format and Avatars expose the text helpers
 * and the pixel-avatar list to QML as singletons.
 */
#include "DesignHelpers.h"

#include "Elision.h"
#include "PixelAvatar.h"

#include <QFontMetricsF>

#include <QRegularExpression>

namespace quelmo {

QString formatAddedTimestamp(const QDateTime& moment, const QLocale& locale, const QTimeZone& zone)
{
    // The locale's long date without the weekday and with abbreviated month names.
    QString pattern = locale.dateFormat(QLocale::LongFormat);
    // Drops the weekday field with any comma or period and spaces after it. "dddd, MMMM d, yyyy"
    // becomes "MMMM d, yyyy", and the next line makes it "MMM d, yyyy".
    pattern.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
    pattern.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Converted once, so the date and the time both come from the same local moment.
    const QDateTime local = moment.toTimeZone(zone);
    return locale.toString(local.date(), pattern.trimmed()) + QStringLiteral(", ")
           + locale.toString(local.time(), QLocale::ShortFormat);
}

// A schedule of a type other than scheduled reads "ALWAYS", the same as no schedule.
QString scheduleBadgeText(const std::optional<BlockSchedule>& schedule)
{
    if (!schedule || schedule->type != BlockSchedule::ScheduleType::scheduled)
        return QStringLiteral("ALWAYS");
    return schedule->scheduleSummary();
}

// Unlike the badge text, any schedule present gives its spoken summary, whatever its type.
QString scheduleBadgeWords(const std::optional<BlockSchedule>& schedule)
{
    return schedule ? schedule->spokenSummary() : QStringLiteral("always");
}

QString Format::elidedMiddle(const QString& text, const QFont& font, qreal width) const
{
    return elideMiddle(text, QFontMetricsF(font), width);
}

// The list follows the order of allPixelAvatars.
QStringList Avatars::all() const
{
    QStringList raws;
    for (PixelAvatar avatar : allPixelAvatars())
        raws << rawValue(avatar);
    return raws;
}

// A text is a face exactly when pixelAvatarFromRaw parses it to a value.
bool Avatars::isFace(const QString& raw) const
{
    return pixelAvatarFromRaw(raw).has_value();
}

} // namespace quelmo
