#pragma once

#include "BackendResult.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace quelmo {

class BackendClient;

// One table request, built by chaining and sent by execute():
//   co_await client.from("devices").select("id, device_name").eq("user_id", id)
//                  .order("created_at", false).limit(10).execute();
// Filters, ordering and limits apply to reads, updates and deletes alike. Every value is
// percent-encoded, so no text can add a filter or a parameter of its own.
class QueryBuilder {
public:
    QueryBuilder(BackendClient* client, QString table);

    // Columns as text ("*", "id", "id, display_name"); white space outside quotes is dropped.
    // After insert/update/upsert/delete it asks for the stored rows back.
    QueryBuilder& select(const QString& columns = QStringLiteral("*"));
    QueryBuilder& eq(const QString& column, const QString& value);
    QueryBuilder& in(const QString& column, const QStringList& values);
    QueryBuilder& gte(const QString& column, const QString& value);
    // nullsFirst: none leaves the server's default (nulls last ascending, first descending).
    QueryBuilder& order(const QString& column, bool ascending = true, std::optional<bool> nullsFirst = std::nullopt);
    QueryBuilder& limit(int count);
    // Exactly one row, as an object; zero or several fail with the server's 406 text.
    QueryBuilder& single();
    // At most one row: the object, or JSON null when none matched; several fail as single().
    QueryBuilder& maybeSingle();

    QueryBuilder& insert(nlohmann::ordered_json values);   // an object or an array of them
    QueryBuilder& update(nlohmann::ordered_json values);
    // Insert, merging into the row that has the same value in the conflict column.
    QueryBuilder& upsert(nlohmann::ordered_json values, const QString& onConflict = {});
    QueryBuilder& deleteRows();

    struct Request {
        QByteArray verb;
        QByteArray pathAndQuery;   // "/rest/v1/<table>?...", percent-encoded
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
    };
    // The request as it will be sent (without the credentials, which execute() adds).
    Request request() const;

    // Sends it with the signed-in session's token (the anonymous key before any sign-in).
    // Without select() after a write, the reply's body is not asked for (json is null).
    QCoro::Task<BackendResult> execute() const;

private:
    enum class Operation { Select, Insert, Upsert, Update, Delete };
    enum class Cardinality { Many, Single, MaybeSingle };

    BackendClient* m_client;
    QString m_table;
    Operation m_operation = Operation::Select;
    std::optional<QString> m_columns;
    QList<std::pair<QString, QString>> m_filters;   // column, "op.value"
    QStringList m_orders;
    std::optional<int> m_limit;
    Cardinality m_cardinality = Cardinality::Many;
    nlohmann::ordered_json m_body;
    QString m_onConflict;
};

// The text for a PostgREST "in" list: (a,b,"with,comma","with \"quote\"").
QString postgrestInList(const QStringList& values);
// Column lists lose their white space outside double quotes.
QString stripColumnWhitespace(const QString& columns);

// Applies single/maybe-single to a list reply (and checks a single reply really is one row).
BackendResult applyCardinality(BackendResult result, bool single, bool maybeSingle);

inline constexpr const char* kSingleRowError = "JSON object requested, multiple (or no) rows returned";

} // namespace quelmo
