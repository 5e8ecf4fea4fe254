#pragma once

// The coding rules every backend record follows: fixed keys, strict required fields, absent and
// null alike for optional ones, canonical UUID text, ISO-8601 time stamps, writing in declaration
// order without nulls. Records are written with these helpers so the rules live in one place:
//
//   constexpr auto fields = std::make_tuple(json::field("id", &Row::id),             // required
//                                           json::field("email", &Row::email));      // std::optional
//   Row Row::decode(const Json& j) { return json::decodeFields<Row>(j, fields); }
//   Json Row::encode() const { return json::encodeFields(*this, fields); }
//
// or field by field: json::required<QUuid>(object, "user_id"), json::optional<QString>(object, "email").

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

namespace quelmo {

using Json = nlohmann::ordered_json;

// A record (or a list of them) did not decode. `path` names the key that failed, nested keys and
// list positions included ("schedule.timezone", "[2].user_id"); `description` says why.
class DecodeError : public std::runtime_error {
public:
    DecodeError(std::string path, std::string description);

    const std::string& path() const { return m_path; }
    const std::string& description() const { return m_description; }

    // The same error seen from the enclosing object or list: `outer` is a key or "[index]".
    DecodeError within(const std::string& outer) const;

private:
    std::string m_path;
    std::string m_description;
};

// Canonical UUID text: 36 characters, hex digits of either case in groups 8-4-4-4-12. Anything
// else (braces, missing hyphens, surrounding blanks) gives none.
std::optional<QUuid> parseUuid(QStringView text);
// Upper case without braces: how identifiers are written and stored as text.
QString uuidText(const QUuid& id);

// ISO-8601 internet date-time with a required zone ("Z" or "+hh:mm"/"-hh:mm"), with or without a
// fraction of the second. Returns the instant in UTC, or none for any other text.
std::optional<QDateTime> parseTimestamp(QStringView text);
// UTC with milliseconds: "2025-03-01T09:30:00.250Z".
QString timestampText(const QDateTime& instant);

namespace json {

template <typename T>
concept Record = requires(const Json& j) {
    { T::decode(j) } -> std::same_as<T>;
};

template <typename T>
concept Encodable = requires(const T& t) {
    { t.encode() } -> std::same_as<Json>;
};

// The value must be a JSON object; anything else fails with an empty path.
const Json& expectObject(const Json& value);

// Reads one present, non-null value as T. Throws DecodeError with an empty path on a mistyped value.
template <typename T>
T read(const Json& value);

template <> QString read<QString>(const Json& value);
template <> bool read<bool>(const Json& value);
template <> qint64 read<qint64>(const Json& value);
template <> QUuid read<QUuid>(const Json& value);
template <> QDateTime read<QDateTime>(const Json& value);

namespace detail {
template <typename T> struct IsList : std::false_type {};
template <typename T> struct IsList<QList<T>> : std::true_type { using Element = T; };

template <typename T>
T readAny(const Json& value);
} // namespace detail

// A list where every element must decode; the error names the position of the first bad one.
template <typename T>
QList<T> readList(const Json& value)
{
    if (!value.is_array())
        throw DecodeError({}, "expected an array");
    QList<T> items;
    items.reserve(qsizetype(value.size()));
    for (size_t i = 0; i < value.size(); ++i) {
        try {
            if (value[i].is_null())
                throw DecodeError({}, "value is null");
            items.append(detail::readAny<T>(value[i]));
        } catch (const DecodeError& e) {
            throw e.within("[" + std::to_string(i) + "]");
        }
    }
    return items;
}

template <typename T>
T detail::readAny(const Json& value)
{
    if constexpr (IsList<T>::value)
        return readList<typename IsList<T>::Element>(value);
    else if constexpr (Record<T>)
        return T::decode(value);
    else
        return read<T>(value);
}

// A required field: present, not null and of its type, else the record fails naming the key.
template <typename T>
T required(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodeError(key, "key is missing");
    if (it->is_null())
        throw DecodeError(key, "value is null");
    try {
        return detail::readAny<T>(*it);
    } catch (const DecodeError& e) {
        throw e.within(key);
    }
}

// An optional field: none when the key is absent or null; a value of another type still fails.
template <typename T>
std::optional<T> optional(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    try {
        return detail::readAny<T>(*it);
    } catch (const DecodeError& e) {
        throw e.within(key);
    }
}

// Writing. A required field is always written; an optional one only when it holds a value.
void write(Json& object, const char* key, const QString& value);
void write(Json& object, const char* key, bool value);
void write(Json& object, const char* key, qint64 value);
void write(Json& object, const char* key, const QUuid& value);
void write(Json& object, const char* key, const QDateTime& value);
void write(Json& object, const char* key, const QList<QUuid>& values);
void write(Json& object, const char* key, const QList<qint64>& values);

template <typename T>
    requires Encodable<T>
void write(Json& object, const char* key, const T& record)
{
    object[key] = record.encode();
}

template <typename T>
void write(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        write(object, key, *value);
}

// A record described once as a table of (key, member) pairs in declaration order; decoding
// and encoding both walk the table. Members of type std::optional are optional fields.
template <typename R, typename T>
struct Field {
    const char* key;
    T R::*member;
};

// A Boolean-like field whose absent or null key reads as `fallback`; always written.
template <typename R, typename T>
struct FieldOr {
    const char* key;
    T R::*member;
    T fallback;
};

template <typename R, typename T>
constexpr Field<R, T> field(const char* key, T R::*member)
{
    return {key, member};
}

template <typename R, typename T>
constexpr FieldOr<R, T> field(const char* key, T R::*member, T fallback)
{
    return {key, member, fallback};
}

namespace detail {
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type { using Value = T; };

template <typename R, typename T>
void decodeField(R& record, const Json& object, const Field<R, T>& f)
{
    if constexpr (IsOptional<T>::value)
        record.*f.member = optional<typename IsOptional<T>::Value>(object, f.key);
    else
        record.*f.member = required<T>(object, f.key);
}

template <typename R, typename T>
void decodeField(R& record, const Json& object, const FieldOr<R, T>& f)
{
    record.*f.member = optional<T>(object, f.key).value_or(f.fallback);
}
} // namespace detail

template <typename R, typename... Fs>
R decodeFields(const Json& value, const std::tuple<Fs...>& fields)
{
    const Json& object = expectObject(value);
    R record{};
    std::apply([&](const auto&... f) { (detail::decodeField(record, object, f), ...); }, fields);
    return record;
}

template <typename R, typename... Fs>
Json encodeFields(const R& record, const std::tuple<Fs...>& fields)
{
    Json object = Json::object();
    std::apply([&](const auto&... f) { (write(object, f.key, record.*f.member), ...); }, fields);
    return object;
}

} // namespace json

// A whole reply: a JSON array of records. One bad row fails the list; no partial list is returned.
template <typename T>
    requires json::Record<T>
QList<T> decodeList(const Json& value)
{
    return json::readList<T>(value);
}

} // namespace quelmo
