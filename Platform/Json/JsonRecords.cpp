#include "JsonRecords.h"

namespace quelmo {

namespace {

std::string describe(const std::string& path, const std::string& description)
{
    return path.empty() ? description : path + ": " + description;
}

bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Reads exactly `count` ASCII digits at `pos`; -1 when any of them is not a digit.
int digits(QStringView text, qsizetype pos, int count)
{
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

} // namespace

DecodeError::DecodeError(std::string path, std::string description)
    : std::runtime_error(describe(path, description))
    , m_path(std::move(path))
    , m_description(std::move(description))
{
}

DecodeError DecodeError::within(const std::string& outer) const
{
    if (m_path.empty())
        return DecodeError(outer, m_description);
    return DecodeError(outer + (m_path.front() == '[' ? "" : ".") + m_path, m_description);
}

std::optional<QUuid> parseUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != u'-' : !isHex(text[i]))
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QDateTime> parseTimestamp(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss[.f+](Z|±hh:mm), checked by position: Qt's own ISO parser also takes
    // text without a zone, with a blank for the T or without seconds.
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    if (text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':' || text[16] != u':')
        return std::nullopt;

    qsizetype pos = 19;
    int millisecond = 0;
    if (pos < text.size() && text[pos] == u'.') {
        ++pos;
        const qsizetype fractionStart = pos;
        int scale = 100;
        while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
            // Held to the millisecond; finer digits are dropped.
            millisecond += (text[pos].unicode() - u'0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == fractionStart)
            return std::nullopt;
    }

    if (pos >= text.size())
        return std::nullopt;
    int offsetSeconds = 0;
    if (text[pos] == u'Z') {
        ++pos;
    } else if (text[pos] == u'+' || text[pos] == u'-') {
        const int offsetHours = digits(text, pos + 1, 2);
        const int offsetMinutes = digits(text, pos + 4, 2);
        if (offsetHours < 0 || offsetMinutes < 0 || text[pos + 3] != u':' || offsetHours > 23 || offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[pos] == u'-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const QDate date(year, month, day);
    const QTime time(hour, minute, second, millisecond);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QDateTime instant = QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
    // An offset can carry the first or last day of year 1 or 9999 outside the years that the
    // written form holds; such a time stamp could never be read back.
    if (instant.date().year() < 1 || instant.date().year() > 9999)
        return std::nullopt;
    return instant;
}

QString timestampText(const QDateTime& instant)
{
    return instant.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

namespace json {

const Json& expectObject(const Json& value)
{
    if (!value.is_object())
        throw DecodeError({}, "expected an object");
    return value;
}

template <>
QString read<QString>(const Json& value)
{
    if (!value.is_string())
        throw DecodeError({}, "expected text");
    return QString::fromStdString(value.get_ref<const std::string&>());
}

template <>
bool read<bool>(const Json& value)
{
    if (!value.is_boolean())
        throw DecodeError({}, "expected a Boolean");
    return value.get<bool>();
}

template <>
qint64 read<qint64>(const Json& value)
{
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        throw DecodeError({}, "integer out of range");
    if (!value.is_number_integer())
        throw DecodeError({}, "expected an integer");
    return value.get<qint64>();
}

template <>
QUuid read<QUuid>(const Json& value)
{
    const QString text = read<QString>(value);
    if (const auto id = parseUuid(text))
        return *id;
    throw DecodeError({}, "Invalid UUID: " + text.toStdString());
}

template <>
QDateTime read<QDateTime>(const Json& value)
{
    const QString text = read<QString>(value);
    if (const auto instant = parseTimestamp(text))
        return *instant;
    throw DecodeError({}, "Invalid date: " + text.toStdString());
}

void write(Json& object, const char* key, const QString& value)
{
    object[key] = value.toStdString();
}

void write(Json& object, const char* key, bool value)
{
    object[key] = value;
}

void write(Json& object, const char* key, qint64 value)
{
    object[key] = value;
}

void write(Json& object, const char* key, const QUuid& value)
{
    object[key] = uuidText(value).toStdString();
}

void write(Json& object, const char* key, const QDateTime& value)
{
    object[key] = timestampText(value).toStdString();
}

void write(Json& object, const char* key, const QList<QUuid>& values)
{
    Json array = Json::array();
    for (const QUuid& id : values)
        array.push_back(uuidText(id).toStdString());
    object[key] = std::move(array);
}

void write(Json& object, const char* key, const QList<qint64>& values)
{
    Json array = Json::array();
    for (qint64 v : values)
        array.push_back(v);
    object[key] = std::move(array);
}

} // namespace json

} // namespace quelmo
