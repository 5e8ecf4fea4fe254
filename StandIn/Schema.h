#pragma once

#include "Json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <variant>

namespace quelmo::standin {

enum class ColumnType { Uuid, Text, Bool, Timestamp, Json, UuidArray };

// What a column gets when an insert leaves it out.
enum class ColumnDefault { None, NewUuid, Now, False, True, Literal, AccountabilityCode };

struct Column {
    QString name;
    ColumnType type;
    bool notNull = false;
    ColumnDefault defaultKind = ColumnDefault::None;
    Json literal = nullptr; // for ColumnDefault::Literal
    // For text: the most characters a value may have (0: no limit).
    int maxLength = 0;

    // The database's type name, as realtime lists it.
    QString typeName() const;
};

struct UniqueKey {
    QString name;       // e.g. "users_auth_id_key"
    QStringList columns;
};

struct Table {
    QString name;
    QList<Column> columns;
    QList<UniqueKey> uniqueKeys; // the primary key "id" first

    const Column* column(const QString& name) const;
    const UniqueKey* uniqueKeyOn(QStringList columns) const;
};

// An error in PostgREST's shape, with the status it is sent with.
struct ApiError {
    int status = 400;
    Json body;
};

ApiError apiError(int status, const QString& code, const QString& message, const Json& details = nullptr,
                  const Json& hint = nullptr);

// The nine tables of the public schema.
const QList<Table>& publicTables();
const Table* findTable(const QString& name);

// Brings a JSON value from a request body to the column's stored form (UUIDs in lower case,
// time stamps normalised, Booleans from "true"/"f"/..., as the database casts them).
std::variant<Json, ApiError> coerceValue(const Table& table, const Column& column, const Json& value);
// The same for a filter value taken from a URL.
std::variant<Json, ApiError> coerceText(const Table& table, const Column& column, const QString& text);

// The error for a text value longer than its column allows, as the database words it; none when
// it fits.
std::optional<ApiError> lengthError(const Column& column, const Json& value);

// Stored form <-> SQLite value.
QVariant toSql(const Column& column, const Json& value);
Json fromSql(const Column& column, const QVariant& value);

Json defaultValue(const Column& column);

} // namespace quelmo::standin
