#include "BlockSchedule.h"

#include <algorithm>

namespace quelmo {

namespace {

QChar dayLetter(qint64 day)
{
    static constexpr char16_t letters[] = u"SMTWTFS";
    // A day number outside the week is never written by the app; show it rather than fail.
    return day >= 0 && day <= 6 ? QChar(letters[day]) : QChar(u'?');
}

QString dayName(qint64 day)
{
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    return day >= 0 && day <= 6 ? QLatin1String(names[day]) : QString::number(day);
}

// An optional sign and one or more ASCII digits, nothing else, within the signed 64-bit range.
std::optional<qint64> readInteger(QStringView text)
{
    qsizetype pos = 0;
    const bool negative = !text.isEmpty() && text[0] == u'-';
    if (!text.isEmpty() && (text[0] == u'-' || text[0] == u'+'))
        ++pos;
    if (pos == text.size())
        return std::nullopt;
    const quint64 limit = negative ? quint64(INT64_MAX) + 1 : quint64(INT64_MAX);
    quint64 value = 0;
    for (; pos < text.size(); ++pos) {
        const QChar c = text[pos];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const unsigned digit = c.unicode() - u'0';
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? qint64(0 - value) : qint64(value);
}

} // namespace

QString rawValue(BlockSchedule::ScheduleType type)
{
    return type == BlockSchedule::ScheduleType::scheduled ? QStringLiteral("scheduled") : QStringLiteral("always");
}

std::optional<BlockSchedule::ScheduleType> scheduleTypeFromRawValue(QStringView text)
{
    if (text == u"always")
        return BlockSchedule::ScheduleType::always;
    if (text == u"scheduled")
        return BlockSchedule::ScheduleType::scheduled;
    return std::nullopt;
}

size_t qHash(BlockSchedule::ScheduleType type, size_t seed)
{
    return qHash(rawValue(type), seed);
}

BlockSchedule BlockSchedule::decode(const Json& json)
{
    const Json& object = json::expectObject(json);
    BlockSchedule schedule;
    const QString type = json::required<QString>(object, "type");
    const auto known = scheduleTypeFromRawValue(type);
    if (!known)
        throw DecodeError("type", "unknown schedule type: " + type.toStdString());
    schedule.type = *known;
    schedule.days = json::required<QList<qint64>>(object, "days");
    schedule.startTime = json::required<QString>(object, "startTime");
    schedule.endTime = json::required<QString>(object, "endTime");
    schedule.timezone = json::required<QString>(object, "timezone");
    return schedule;
}

Json BlockSchedule::encode() const
{
    Json object = Json::object();
    json::write(object, "type", rawValue(type));
    json::write(object, "days", days);
    json::write(object, "startTime", startTime);
    json::write(object, "endTime", endTime);
    json::write(object, "timezone", timezone);
    return object;
}

QString BlockSchedule::scheduleSummary() const
{
    if (type != ScheduleType::scheduled)
        return QStringLiteral("ALWAYS");
    return daysSummary() + u' ' + formatTime(startTime) + u'-' + formatTime(endTime);
}

QString BlockSchedule::daysSummary() const
{
    QList<qint64> sorted = days;
    std::sort(sorted.begin(), sorted.end());
    if (sorted == QList<qint64>{0, 1, 2, 3, 4, 5, 6})
        return QStringLiteral("DAILY");
    if (sorted == QList<qint64>{1, 2, 3, 4, 5})
        return QStringLiteral("M-F");
    if (sorted == QList<qint64>{0, 6})
        return QStringLiteral("S-S");

    const bool isRun = sorted.size() >= 2 &&
        std::adjacent_find(sorted.begin(), sorted.end(), [](qint64 a, qint64 b) { return !(a < b && b - 1 == a); }) == sorted.end();
    if (isRun)
        return QString(dayLetter(sorted.front())) + u'-' + dayLetter(sorted.back());

    QString letters;
    for (qint64 day : sorted) {
        if (!letters.isEmpty())
            letters += u',';
        letters += dayLetter(day);
    }
    return letters;
}

QString BlockSchedule::spokenSummary() const
{
    if (type != ScheduleType::scheduled)
        return QStringLiteral("always");
    QList<qint64> sorted = days;
    std::sort(sorted.begin(), sorted.end());
    // The same groups the drawn summary makes, with the days' names.
    const QString drawn = daysSummary();
    QString spokenDays;
    if (drawn == QLatin1String("DAILY")) {
        spokenDays = QStringLiteral("every day");
    } else if (drawn.contains(u'-') && sorted.size() >= 2) {
        spokenDays = dayName(sorted.front()) + (sorted.size() == 2 ? QStringLiteral(" and ") : QStringLiteral(" to "))
                     + dayName(sorted.back());
    } else {
        QStringList names;
        for (qint64 day : std::as_const(sorted))
            names << dayName(day);
        spokenDays = names.size() > 1 ? QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ")
                                            + names.last()
                                      : names.join(QString());
    }
    auto spokenTime = [](const QString& time) {
        const QString shown = formatTime(time);
        if (shown.endsWith(u'A') || shown.endsWith(u'P'))
            return shown.chopped(1) + (shown.endsWith(u'A') ? QStringLiteral(" AM") : QStringLiteral(" PM"));
        return shown;
    };
    return spokenDays + QStringLiteral(", ") + spokenTime(startTime) + QStringLiteral(" to ") + spokenTime(endTime);
}

std::optional<std::pair<qint64, qint64>> BlockSchedule::timeComponents(QStringView time)
{
    QList<qint64> numbers;
    for (QStringView piece : time.split(u':', Qt::SkipEmptyParts))
        if (const auto n = readInteger(piece))
            numbers.append(*n);
    if (numbers.size() != 2)
        return std::nullopt;
    return std::make_pair(numbers[0], numbers[1]);
}

QString BlockSchedule::formatTime(QStringView time)
{
    const auto components = timeComponents(time);
    if (!components)
        return time.toString();

    const auto [hour, minute] = *components;
    const qint64 shownHour = hour == 0 ? 12 : hour >= 13 ? hour - 12 : hour;
    QString text = QString::number(shownHour);
    if (minute != 0)
        text += QString::asprintf(":%02lld", static_cast<long long>(minute));
    text += hour < 12 ? u'A' : u'P';
    return text;
}

} // namespace quelmo
