#include "Json.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

namespace quelmo::standin {

std::optional<Json> parseJson(const QByteArray& bytes)
{
    // The parser itself keeps its levels on the heap; a container past the limit is skipped
    // and the whole value refused.
    bool tooDeep = false;
    const auto limitDepth = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= maxJsonDepth)
            tooDeep = true;
        return !tooDeep;
    };
    Json value = Json::parse(bytes.constBegin(), bytes.constEnd(), limitDepth, false);
    if (tooDeep || value.is_discarded())
        return std::nullopt;
    return value;
}

QByteArray dumpJson(const Json& value)
{
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json restError(const QString& code, const QString& message, const Json& details, const Json& hint)
{
    Json error = Json::object();
    error["code"] = sstr(code);
    error["details"] = details;
    error["hint"] = hint;
    error["message"] = sstr(message);
    return error;
}

std::optional<QString> normalizeUuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text.toLower();
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

std::optional<QString> normalizeTimestamp(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2}))?(?:\\.(\\d{1,9}))?"
        "(Z|z|[+-]\\d{2}(?::?\\d{2})?)?$"));
    const auto m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    const QString zone = m.captured(8);
    if (!zone.isEmpty() && zone.toUpper() != QLatin1String("Z")) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        const int hours = digits.mid(1, 2).toInt();
        const int minutes = digits.size() > 3 ? digits.mid(3, 2).toInt() : 0;
        if (hours > 15 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    const QDateTime utc = QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toUTC();
    const QString micros = (m.captured(7) + QStringLiteral("000000")).left(6);
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('.') + micros
        + QStringLiteral("+00:00");
}

QString timestampText(const QDateTime& utc)
{
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000+00:00");
}

QString nowTimestamp() { return timestampText(QDateTime::currentDateTimeUtc()); }

QByteArray base64Url(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QByteArray> fromBase64Url(const QByteArray& text)
{
    auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QByteArray randomToken(int bytes)
{
    QByteArray out(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(out.data()), bytes / 4);
    for (int i = bytes / 4 * 4; i < bytes; ++i)
        out[i] = char(QRandomGenerator::system()->generate());
    return base64Url(out);
}

} // namespace quelmo::standin
