#include "Rest.h"

namespace quelmo::standin {

namespace {

const QString singleObjectType = QStringLiteral("application/vnd.pgrst.object+json");

HttpReply errorReply(const ApiError& error) { return HttpReply::json(error.status, error.body); }

ApiError missingColumn(const Table& table, const QString& name)
{
    return apiError(400, QStringLiteral("42703"), QStringLiteral("column %1.%2 does not exist").arg(table.name, name));
}

ApiError rowSecurity(const Table& table, const Caller& caller, const QString& what = QString())
{
    return apiError(caller.isAnonymous() ? 401 : 403, QStringLiteral("42501"),
                    QStringLiteral("new row violates row-level security policy%1 for table \"%2\"").arg(what, table.name));
}

ApiError notSingle(qsizetype count)
{
    return apiError(406, QStringLiteral("PGRST116"),
                    QStringLiteral("JSON object requested, multiple (or no) rows returned"),
                    sstr(QStringLiteral("The result contains %1 rows").arg(count)));
}

// Splits "(a,\"b,c\",d)" into its items; quoted items may hold commas and escaped quotes.
std::optional<QStringList> parseList(const QString& text)
{
    if (!text.startsWith(QLatin1Char('(')) || !text.endsWith(QLatin1Char(')')))
        return std::nullopt;
    QStringList items;
    QString current;
    bool quoted = false;
    bool wasQuoted = false;
    const QString inner = text.mid(1, text.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const QChar c = inner[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < inner.size())
                current += inner[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                current += c;
        } else if (c == QLatin1Char('"')) {
            quoted = wasQuoted = true;
        } else if (c == QLatin1Char(',')) {
            items << (wasQuoted ? current : current.trimmed());
            current.clear();
            wasQuoted = false;
        } else {
            current += c;
        }
    }
    if (quoted)
        return std::nullopt;
    if (!inner.isEmpty() || wasQuoted)
        items << (wasQuoted ? current : current.trimmed());
    return items;
}

struct Query {
    QStringList where;
    QVariantList binds;
    QString orderBy;
    std::optional<qsizetype> limit;
    qsizetype offset = 0;
    QList<QPair<QString, QString>> select; // (output name, column); empty = all
    QStringList onConflict;
    std::optional<QString> exactCode; // an equality filter on a user's accountability code
    int filters = 0;
    bool usesPrivateColumn = false; // filters or orders by a column only a row's owner reads

    // A lookup of a user by their code alone: it finds anyone's invite view (see Invites).
    bool isCodeLookup() const { return exactCode && filters == 1; }
};

std::optional<ApiError> addFilter(const Table& table, const QString& name, const QString& expression, Query& q)
{
    const Column* column = table.column(name);
    if (!column)
        return missingColumn(table, name);
    ++q.filters;
    q.usesPrivateColumn = q.usesPrivateColumn || Access::isPrivateColumn(table, name);
    const qsizetype dot = expression.indexOf(QLatin1Char('.'));
    const QString op = dot < 0 ? expression : expression.left(dot);
    const QString value = dot < 0 ? QString() : expression.mid(dot + 1);
    const QString field = Database::quoted(name);

    auto bindValue = [&](const QString& v) -> std::optional<ApiError> {
        auto coerced = coerceText(table, *column, v);
        if (auto* e = std::get_if<ApiError>(&coerced))
            return *e;
        q.binds << toSql(*column, std::get<Json>(coerced));
        return std::nullopt;
    };

    static const QList<QPair<QString, QString>> comparisons = {
        {QStringLiteral("eq"), QStringLiteral("=")},  {QStringLiteral("neq"), QStringLiteral("<>")},
        {QStringLiteral("gt"), QStringLiteral(">")},  {QStringLiteral("gte"), QStringLiteral(">=")},
        {QStringLiteral("lt"), QStringLiteral("<")},  {QStringLiteral("lte"), QStringLiteral("<=")},
    };
    for (const auto& [word, sql] : comparisons) {
        if (op == word) {
            if (auto e = bindValue(value))
                return e;
            q.where << QStringLiteral("%1 %2 ?").arg(field, sql);
            if (word == QLatin1String("eq") && name == QLatin1String("accountability_code"))
                q.exactCode = value;
            return std::nullopt;
        }
    }
    if (op == QLatin1String("in")) {
        const auto items = parseList(value);
        if (!items)
            return apiError(400, QStringLiteral("PGRST100"),
                            QStringLiteral("failed to parse filter (in.%1)").arg(value));
        if (items->isEmpty()) {
            q.where << QStringLiteral("0");
            return std::nullopt;
        }
        QStringList marks;
        for (const QString& item : *items) {
            if (auto e = bindValue(item))
                return e;
            marks << QStringLiteral("?");
        }
        q.where << QStringLiteral("%1 IN (%2)").arg(field, marks.join(QLatin1Char(',')));
        return std::nullopt;
    }
    if (op == QLatin1String("is")) {
        const QString v = value.toLower();
        if (v == QLatin1String("null"))
            q.where << field + QStringLiteral(" IS NULL");
        else if (v == QLatin1String("true") && column->type == ColumnType::Bool)
            q.where << field + QStringLiteral(" = 1");
        else if (v == QLatin1String("false") && column->type == ColumnType::Bool)
            q.where << field + QStringLiteral(" = 0");
        else
            return apiError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse filter (is.%1)").arg(value));
        return std::nullopt;
    }
    return apiError(400, QStringLiteral("PGRST100"),
                    QStringLiteral("failed to parse filter (%1)").arg(expression));
}

std::optional<ApiError> parseOrder(const Table& table, const QString& text, Query& q)
{
    QStringList terms;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList bits = part.trimmed().split(QLatin1Char('.'));
        if (!table.column(bits[0]))
            return missingColumn(table, bits[0]);
        q.usesPrivateColumn = q.usesPrivateColumn || Access::isPrivateColumn(table, bits[0]);
        bool descending = false;
        std::optional<bool> nullsFirst;
        for (qsizetype i = 1; i < bits.size(); ++i) {
            if (bits[i] == QLatin1String("asc"))
                descending = false;
            else if (bits[i] == QLatin1String("desc"))
                descending = true;
            else if (bits[i] == QLatin1String("nullsfirst"))
                nullsFirst = true;
            else if (bits[i] == QLatin1String("nullslast"))
                nullsFirst = false;
            else
                return apiError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse order (%1)").arg(text));
        }
        // The database's default: nulls sort as larger than every value.
        const bool first = nullsFirst.value_or(descending);
        terms << QStringLiteral("%1 %2 NULLS %3")
                     .arg(Database::quoted(bits[0]), descending ? QStringLiteral("DESC") : QStringLiteral("ASC"),
                          first ? QStringLiteral("FIRST") : QStringLiteral("LAST"));
    }
    terms << QStringLiteral("rowid ASC");
    q.orderBy = terms.join(QStringLiteral(", "));
    return std::nullopt;
}

std::optional<ApiError> parseSelect(const Table& table, const QString& text, Query& q)
{
    QString compact = text;
    compact.remove(QLatin1Char(' ')).remove(QLatin1Char('\n')).remove(QLatin1Char('\t'));
    for (const QString& item : compact.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (item == QLatin1String("*")) {
            for (const Column& c : table.columns)
                q.select.append({c.name, c.name});
            continue;
        }
        const qsizetype colon = item.indexOf(QLatin1Char(':'));
        const QString alias = colon > 0 ? item.left(colon) : item;
        const QString name = colon > 0 ? item.mid(colon + 1) : item;
        if (!table.column(name))
            return missingColumn(table, name);
        q.select.append({alias, name});
    }
    return std::nullopt;
}

std::variant<Query, ApiError> parseQuery(const Table& table, const HttpRequest& request)
{
    Query q;
    q.orderBy = QStringLiteral("rowid ASC");
    for (const auto& [key, value] : request.queryItems()) {
        std::optional<ApiError> error;
        if (key == QLatin1String("select")) {
            error = parseSelect(table, value, q);
        } else if (key == QLatin1String("order")) {
            error = parseOrder(table, value, q);
        } else if (key == QLatin1String("limit") || key == QLatin1String("offset")) {
            bool ok = false;
            const qsizetype n = value.toLongLong(&ok);
            if (!ok || n < 0)
                error = apiError(400, QStringLiteral("PGRST100"), QStringLiteral("failed to parse %1 (%2)").arg(key, value));
            else if (key == QLatin1String("limit"))
                q.limit = n;
            else
                q.offset = n;
        } else if (key == QLatin1String("on_conflict")) {
            for (const QString& c : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                if (!table.column(c.trimmed()))
                    return missingColumn(table, c.trimmed());
                q.onConflict << c.trimmed();
            }
        } else if (key == QLatin1String("columns")) {
            continue;
        } else {
            error = addFilter(table, key, value, q);
        }
        if (error)
            return *error;
    }
    return q;
}

Json project(const Json& row, const Query& q)
{
    if (q.select.isEmpty())
        return row;
    Json out = Json::object();
    for (const auto& [alias, name] : q.select) {
        // A row seen only through an invite code lacks the columns it does not show.
        if (const auto it = row.find(sstr(name)); it != row.end())
            out[sstr(alias)] = *it;
    }
    return out;
}

struct Prefer {
    QString returns = QStringLiteral("minimal");
    QString resolution;
};

Prefer parsePrefer(const HttpRequest& request)
{
    Prefer p;
    for (const QByteArray& raw : request.header("Prefer").split(',')) {
        const QString item = QString::fromLatin1(raw.trimmed());
        if (item.startsWith(QLatin1String("return=")))
            p.returns = item.mid(7);
        else if (item.startsWith(QLatin1String("resolution=")))
            p.resolution = item.mid(11);
    }
    return p;
}

// Coerces every member of one body object; unknown keys are refused as PostgREST does.
std::variant<Json, ApiError> coerceObject(const Table& table, const Json& object)
{
    if (!object.is_object())
        return apiError(400, QStringLiteral("PGRST102"), QStringLiteral("All object keys must match"));
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Column* column = table.column(qstr(it.key()));
        if (!column)
            return apiError(400, QStringLiteral("PGRST204"),
                            QStringLiteral("Could not find the '%1' column of '%2' in the schema cache")
                                .arg(qstr(it.key()), table.name));
        auto value = coerceValue(table, *column, it.value());
        if (auto* e = std::get_if<ApiError>(&value))
            return *e;
        out[it.key()] = std::get<Json>(value);
    }
    return out;
}

HttpReply rowsReply(int status, const QList<Json>& rows, const Query& q, bool single)
{
    if (single) {
        if (rows.size() != 1)
            return errorReply(notSingle(rows.size()));
        HttpReply reply = HttpReply::json(status, project(rows.first(), q));
        reply.contentType = "application/vnd.pgrst.object+json; charset=utf-8";
        return reply;
    }
    Json array = Json::array();
    for (const Json& row : rows)
        array.push_back(project(row, q));
    HttpReply reply = HttpReply::json(status, array);
    reply.headers.append({"Content-Range", rows.isEmpty() ? QByteArray("*/*")
                                                          : "0-" + QByteArray::number(rows.size() - 1) + "/*"});
    return reply;
}

} // namespace

Rest::Rest(Database& db)
    : m_db(db)
    , m_invites(db)
{
}

HttpReply Rest::handle(const HttpRequest& request, const Caller& caller)
{
    const QString name = request.path.mid(QStringLiteral("/rest/v1/").size());
    const Table* table = findTable(name);
    if (!table)
        return errorReply(apiError(404, QStringLiteral("PGRST205"),
                                   QStringLiteral("Could not find the table 'public.%1' in the schema cache").arg(name)));
    auto parsed = parseQuery(*table, request);
    if (auto* e = std::get_if<ApiError>(&parsed))
        return errorReply(*e);
    const Query q = std::get<Query>(std::move(parsed));
    const bool single = request.header("Accept").contains(singleObjectType.toLatin1());
    const Prefer prefer = parsePrefer(request);
    const bool representation = prefer.returns == QLatin1String("representation");
    Access access(m_db, caller);

    auto matching = [&](bool forWrite) {
        QList<Json> rows;
        for (const Json& row : m_db.select(*table, q.where.join(QStringLiteral(" AND ")), q.binds, q.orderBy)) {
            if (forWrite) {
                if (access.canWrite(*table, row))
                    rows.append(row);
            } else if (access.isOwnUser(row)) {
                rows.append(row);
            } else if (q.isCodeLookup()) {
                if (access.canRead(*table, row, true))
                    rows.append(Invites::inviteView(row));
            } else if (!q.usesPrivateColumn) {
                if (auto seen = access.readable(*table, row))
                    rows.append(*std::move(seen));
            }
        }
        return rows;
    };

    if (request.method == "GET" || request.method == "HEAD") {
        if (q.isCodeLookup()) {
            if (const auto refused = m_invites.admitLookup(access))
                return errorReply(*refused);
        }
        QList<Json> rows = matching(false);
        if (q.isCodeLookup())
            m_invites.recordLookup(access, *q.exactCode, rows);
        rows = rows.mid(q.offset);
        if (q.limit)
            rows = rows.mid(0, *q.limit);
        return rowsReply(200, rows, q, single);
    }

    std::optional<Json> body;
    if (request.method == "POST" || request.method == "PATCH") {
        body = parseJson(request.body);
        if (!body)
            return errorReply(apiError(400, QStringLiteral("PGRST102"), QStringLiteral("Empty or invalid json")));
    }

    // Every write runs in one transaction: an error anywhere leaves the tables as they were.
    m_db.begin();
    auto fail = [&](const ApiError& error) {
        m_db.rollback();
        return errorReply(error);
    };
    QList<Json> written;

    if (request.method == "POST") {
        const Json items = body->is_array() ? *body : Json::array({*body});
        const bool upsert = prefer.resolution == QLatin1String("merge-duplicates")
            || prefer.resolution == QLatin1String("ignore-duplicates");
        const QStringList conflictColumns = q.onConflict.isEmpty() ? QStringList{QStringLiteral("id")} : q.onConflict;
        if (upsert && !table->uniqueKeyOn(conflictColumns))
            return fail(apiError(400, QStringLiteral("42P10"),
                                 QStringLiteral("there is no unique or exclusion constraint matching the ON CONFLICT columns")));
        for (const Json& item : items) {
            auto coerced = coerceObject(*table, item);
            if (auto* e = std::get_if<ApiError>(&coerced))
                return fail(*e);
            const Json values = std::get<Json>(std::move(coerced));

            if (upsert) {
                QStringList where;
                QVariantList binds;
                for (const QString& c : conflictColumns) {
                    const Json v = values.value(sstr(c), Json(nullptr));
                    where << Database::quoted(c) + QStringLiteral(" = ?");
                    binds << toSql(*table->column(c), v);
                }
                const auto existing = m_db.select(*table, where.join(QStringLiteral(" AND ")), binds);
                if (!existing.isEmpty()) {
                    if (prefer.resolution == QLatin1String("ignore-duplicates"))
                        continue;
                    const Json& old = existing.first();
                    if (!access.canWrite(*table, old))
                        return fail(rowSecurity(*table, caller, QStringLiteral(" (USING expression)")));
                    Json merged = old;
                    for (auto it = values.begin(); it != values.end(); ++it)
                        merged[it.key()] = it.value();
                    if (!access.canUpdate(*table, old, merged))
                        return fail(rowSecurity(*table, caller));
                    auto updated = m_db.update(*table, qstr(old["id"].get<std::string>()), values);
                    if (auto* e = std::get_if<ApiError>(&updated))
                        return fail(*e);
                    written.append(std::get<Json>(updated));
                    continue;
                }
            }

            Json full = Json::object();
            for (const Column& c : table->columns) {
                const std::string key = sstr(c.name);
                full[key] = values.contains(key) ? values[key] : defaultValue(c);
            }
            if (!access.canInsert(*table, full))
                return fail(rowSecurity(*table, caller));
            auto inserted = m_db.insert(*table, full);
            if (auto* e = std::get_if<ApiError>(&inserted))
                return fail(*e);
            written.append(std::get<Json>(inserted));
        }
        if (single && written.size() != 1)
            return fail(notSingle(written.size()));
        m_db.commit();
        return representation ? rowsReply(201, written, q, single) : HttpReply::empty(201);
    }

    if (request.method == "PATCH") {
        auto coerced = coerceObject(*table, *body);
        if (auto* e = std::get_if<ApiError>(&coerced))
            return fail(*e);
        const Json changes = std::get<Json>(std::move(coerced));
        for (const Json& row : matching(true)) {
            Json merged = row;
            for (auto it = changes.begin(); it != changes.end(); ++it)
                merged[it.key()] = it.value();
            if (!access.canUpdate(*table, row, merged))
                return fail(rowSecurity(*table, caller));
            auto updated = m_db.update(*table, qstr(row["id"].get<std::string>()), changes);
            if (auto* e = std::get_if<ApiError>(&updated))
                return fail(*e);
            written.append(std::get<Json>(updated));
        }
    } else if (request.method == "DELETE") {
        for (const Json& row : matching(true)) {
            if (!access.canDelete(*table, row))
                return fail(rowSecurity(*table, caller, QStringLiteral(" (USING expression)")));
            m_db.remove(*table, qstr(row["id"].get<std::string>()));
            written.append(row);
        }
    } else {
        m_db.rollback();
        return errorReply(apiError(405, QStringLiteral("PGRST117"),
                                   QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromLatin1(request.method))));
    }
    if (single && written.size() != 1)
        return fail(notSingle(written.size()));
    m_db.commit();
    return representation ? rowsReply(200, written, q, single) : HttpReply::empty(204);
}

} // namespace quelmo::standin
