#include "Query.h"

#include "BackendClient.h"

#include <QUrl>

namespace quelmo {

using json = nlohmann::ordered_json;

namespace {

// Everything but unreserved characters and the list punctuation of the query syntax is
// percent-encoded ('&', '=', '+', '#', '%', spaces, quotes...): a value stays one value.
QByteArray encode(const QString& text)
{
    return QUrl::toPercentEncoding(text, "*,().:");
}

QueryBuilder::Request makeRequest(QByteArray verb, const QString& table)
{
    QueryBuilder::Request request;
    request.verb = std::move(verb);
    request.pathAndQuery = "/rest/v1/" + QUrl::toPercentEncoding(table);
    return request;
}

} // namespace

QString stripColumnWhitespace(const QString& columns)
{
    QString out;
    bool quoted = false;
    for (const QChar c : columns) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        if (!quoted && c.isSpace())
            continue;
        out.append(c);
    }
    return out;
}

QString postgrestInList(const QStringList& values)
{
    QStringList items;
    for (const QString& value : values) {
        static const QString reserved = QStringLiteral(",()\"\\:.");
        bool needsQuotes = value.isEmpty();
        for (const QChar c : value)
            needsQuotes = needsQuotes || reserved.contains(c) || c.isSpace();
        if (!needsQuotes) {
            items.append(value);
            continue;
        }
        QString escaped = value;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        items.append(QLatin1Char('"') + escaped + QLatin1Char('"'));
    }
    return QLatin1Char('(') + items.join(QLatin1Char(',')) + QLatin1Char(')');
}

QByteArray QueryBuilder::Request::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QueryBuilder::QueryBuilder(BackendClient* client, QString table)
    : m_client(client)
    , m_table(std::move(table))
{
}

QueryBuilder& QueryBuilder::select(const QString& columns)
{
    m_columns = stripColumnWhitespace(columns);
    return *this;
}

QueryBuilder& QueryBuilder::eq(const QString& column, const QString& value)
{
    m_filters.append({column, QStringLiteral("eq.") + value});
    return *this;
}

QueryBuilder& QueryBuilder::in(const QString& column, const QStringList& values)
{
    m_filters.append({column, QStringLiteral("in.") + postgrestInList(values)});
    return *this;
}

QueryBuilder& QueryBuilder::gte(const QString& column, const QString& value)
{
    m_filters.append({column, QStringLiteral("gte.") + value});
    return *this;
}

QueryBuilder& QueryBuilder::order(const QString& column, bool ascending, std::optional<bool> nullsFirst)
{
    QString term = column + (ascending ? QStringLiteral(".asc") : QStringLiteral(".desc"));
    if (nullsFirst)
        term += *nullsFirst ? QStringLiteral(".nullsfirst") : QStringLiteral(".nullslast");
    m_orders.append(term);
    return *this;
}

QueryBuilder& QueryBuilder::limit(int count)
{
    m_limit = count;
    return *this;
}

QueryBuilder& QueryBuilder::single()
{
    m_cardinality = Cardinality::Single;
    return *this;
}

QueryBuilder& QueryBuilder::maybeSingle()
{
    m_cardinality = Cardinality::MaybeSingle;
    return *this;
}

QueryBuilder& QueryBuilder::insert(json values)
{
    m_operation = Operation::Insert;
    m_body = std::move(values);
    return *this;
}

QueryBuilder& QueryBuilder::update(json values)
{
    m_operation = Operation::Update;
    m_body = std::move(values);
    return *this;
}

QueryBuilder& QueryBuilder::upsert(json values, const QString& onConflict)
{
    m_operation = Operation::Upsert;
    m_body = std::move(values);
    m_onConflict = onConflict;
    return *this;
}

QueryBuilder& QueryBuilder::deleteRows()
{
    m_operation = Operation::Delete;
    return *this;
}

QueryBuilder::Request QueryBuilder::request() const
{
    static const QByteArray verbs[] = {"GET", "POST", "POST", "PATCH", "DELETE"};
    Request request = makeRequest(verbs[int(m_operation)], m_table);
    const bool write = m_operation != Operation::Select;

    QList<std::pair<QByteArray, QByteArray>> query;
    if (m_columns || !write)
        query.append({"select", encode(m_columns.value_or(QStringLiteral("*")))});
    for (const auto& [column, condition] : m_filters)
        query.append({encode(column), encode(condition)});
    if (!m_orders.isEmpty())
        query.append({"order", encode(m_orders.join(QLatin1Char(',')))});
    if (m_limit)
        query.append({"limit", QByteArray::number(*m_limit)});
    if (m_operation == Operation::Upsert && !m_onConflict.isEmpty())
        query.append({"on_conflict", encode(m_onConflict)});
    for (qsizetype i = 0; i < query.size(); ++i)
        request.pathAndQuery += (i == 0 ? "?" : "&") + query[i].first + '=' + query[i].second;

    const QByteArray accept = m_cardinality == Cardinality::Single ? "application/vnd.pgrst.object+json"
                                                                   : "application/json";
    request.headers.append({"Accept", accept});
    if (write) {
        QByteArrayList prefer;
        prefer.append(QByteArray(m_columns ? "return=representation" : "return=minimal"));
        if (m_operation == Operation::Upsert)
            prefer.append(QByteArray("resolution=merge-duplicates"));
        request.headers.append({QByteArray("Prefer"), prefer.join(",")});
        if (m_operation != Operation::Delete) {
            request.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
            request.body = toBytes(m_body);
        }
    }
    return request;
}

BackendResult applyCardinality(BackendResult result, bool single, bool maybeSingle)
{
    if (!result.ok() || (!single && !maybeSingle) || !result.json.is_array())
        return result;
    const size_t rows = result.json.size();
    if (rows == 1) {
        json row = result.json[0];
        result.json = std::move(row);
    } else if (rows == 0 && maybeSingle) {
        result.json = nullptr;
    } else {
        return BackendResult::failure(QString::fromLatin1(kSingleRowError), 406, QStringLiteral("PGRST116"));
    }
    return result;
}

QCoro::Task<BackendResult> QueryBuilder::execute() const
{
    // Everything the request needs is copied now: the builder is often a temporary.
    return BackendClient::send(m_client, request(), m_cardinality == Cardinality::Single,
                               m_cardinality == Cardinality::MaybeSingle);
}

} // namespace quelmo
