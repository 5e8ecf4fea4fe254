#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace quelmo::standin {

using Json = nlohmann::ordered_json;

inline QString qstr(const std::string& s) { return QString::fromStdString(s); }
inline std::string sstr(const QString& s) { return s.toStdString(); }

// Arrays and objects nested deeper than this are refused: copying, comparing and printing a
// value recurse once per level.
constexpr int maxJsonDepth = 512;

// Parses request bodies; nothing a client sends can throw past this, and nothing nested past
// maxJsonDepth is accepted.
std::optional<Json> parseJson(const QByteArray& bytes);
QByteArray dumpJson(const Json& value);

// The error object PostgREST answers with: {"code","details","hint","message"}.
Json restError(const QString& code, const QString& message, const Json& details = nullptr,
               const Json& hint = nullptr);

// UUIDs are stored and compared in lower case, as the database prints them.
std::optional<QString> normalizeUuid(const QString& text);
QString newUuid();

// Time stamps are stored as UTC text with six fractional digits ("2026-01-02T03:04:05.123456+00:00"),
// so text order is time order. Accepts ISO-8601 with or without fraction and zone (no zone = UTC).
std::optional<QString> normalizeTimestamp(const QString& text);
QString timestampText(const QDateTime& utc);
QString nowTimestamp();

QByteArray base64Url(const QByteArray& bytes);
std::optional<QByteArray> fromBase64Url(const QByteArray& text);
QByteArray randomToken(int bytes);

} // namespace quelmo::standin
