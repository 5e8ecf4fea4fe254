#include "Database.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlRecord>

namespace quelmo::standin {

namespace {

QString sqlType(ColumnType type) { return type == ColumnType::Bool ? QStringLiteral("INTEGER") : QStringLiteral("TEXT"); }

} // namespace

Database::Database(QObject* parent)
    : QObject(parent)
    , m_connection(QStringLiteral("standin-") + newUuid())
{
}

Database::~Database()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

QString Database::quoted(const QString& identifier)
{
    return QLatin1Char('"') + QString(identifier).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

QString Database::open(const QString& path)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    if (!db.open())
        return db.lastError().text();
    run(QStringLiteral("PRAGMA journal_mode=WAL"));
    for (const Table& table : publicTables()) {
        QStringList parts;
        for (const Column& c : table.columns) {
            QString def = quoted(c.name) + QLatin1Char(' ') + sqlType(c.type);
            if (c.name == QLatin1String("id"))
                def += QStringLiteral(" PRIMARY KEY");
            parts << def;
        }
        for (const UniqueKey& key : table.uniqueKeys) {
            if (key.columns == QStringList{QStringLiteral("id")})
                continue;
            QStringList cols;
            for (const QString& c : key.columns)
                cols << quoted(c);
            parts << QStringLiteral("UNIQUE(%1)").arg(cols.join(QLatin1Char(',')));
        }
        bool ok = false;
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(quoted(table.name), parts.join(QLatin1Char(','))),
            {}, &ok);
        if (!ok)
            return QStringLiteral("cannot create table %1").arg(table.name);
    }
    return {};
}

QSqlQuery Database::run(const QString& sql, const QVariantList& binds, bool* ok)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    bool success = query.prepare(sql);
    if (success) {
        for (const QVariant& v : binds)
            query.addBindValue(v);
        success = query.exec();
    }
    if (ok)
        *ok = success;
    return query;
}

QList<Json> Database::select(const Table& table, const QString& where, const QVariantList& binds, const QString& orderBy)
{
    QStringList cols;
    for (const Column& c : table.columns)
        cols << quoted(c.name);
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(cols.join(QLatin1Char(',')), quoted(table.name));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    if (!orderBy.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + orderBy;
    QSqlQuery query = run(sql, binds);
    QList<Json> rows;
    while (query.next()) {
        Json row = Json::object();
        for (int i = 0; i < table.columns.size(); ++i)
            row[sstr(table.columns[i].name)] = fromSql(table.columns[i], query.value(i));
        rows.append(std::move(row));
    }
    return rows;
}

std::optional<Json> Database::findById(const Table& table, const QString& id)
{
    const auto rows = select(table, QStringLiteral("\"id\" = ?"), {id});
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

std::variant<Json, ApiError> Database::insert(const Table& table, const Json& values)
{
    Json row = Json::object();
    QStringList cols;
    QStringList marks;
    QVariantList binds;
    for (const Column& c : table.columns) {
        const std::string key = sstr(c.name);
        Json value = values.contains(key) ? values[key] : defaultValue(c);
        if (value.is_null() && c.notNull)
            return apiError(400, QStringLiteral("23502"),
                            QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint")
                                .arg(c.name, table.name));
        if (auto tooLong = lengthError(c, value))
            return *tooLong;
        cols << quoted(c.name);
        marks << QStringLiteral("?");
        binds << toSql(c, value);
        row[key] = value;
    }
    bool ok = false;
    QSqlQuery query = run(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                              .arg(quoted(table.name), cols.join(QLatin1Char(',')), marks.join(QLatin1Char(','))),
                          binds, &ok);
    if (!ok)
        return constraintError(table, query.lastError().databaseText(), row);
    record({table.name, QStringLiteral("INSERT"), row, nullptr, {}});
    return row;
}

std::variant<Json, ApiError> Database::update(const Table& table, const QString& id, const Json& changes)
{
    const auto old = findById(table, id);
    if (!old)
        return apiError(404, QStringLiteral("PGRST116"), QStringLiteral("row not found"));
    Json row = *old;
    QStringList sets;
    QVariantList binds;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const Column* c = table.column(qstr(it.key()));
        if (!c)
            continue;
        if (it.value().is_null() && c->notNull)
            return apiError(400, QStringLiteral("23502"),
                            QStringLiteral("null value in column \"%1\" of relation \"%2\" violates not-null constraint")
                                .arg(c->name, table.name));
        if (auto tooLong = lengthError(*c, it.value()))
            return *tooLong;
        sets << quoted(c->name) + QStringLiteral(" = ?");
        binds << toSql(*c, it.value());
        row[it.key()] = it.value();
    }
    if (sets.isEmpty())
        return row;
    binds << id;
    bool ok = false;
    QSqlQuery query = run(QStringLiteral("UPDATE %1 SET %2 WHERE \"id\" = ?").arg(quoted(table.name), sets.join(QLatin1Char(','))),
                          binds, &ok);
    if (!ok)
        return constraintError(table, query.lastError().databaseText(), row);
    record({table.name, QStringLiteral("UPDATE"), row, *old, {}});
    return row;
}

void Database::remove(const Table& table, const QString& id)
{
    const auto old = findById(table, id);
    if (!old)
        return;
    run(QStringLiteral("DELETE FROM %1 WHERE \"id\" = ?").arg(quoted(table.name)), {id});
    record({table.name, QStringLiteral("DELETE"), nullptr, *old, {}});
}

ApiError Database::constraintError(const Table& table, const QString& dbText, const Json& row) const
{
    // SQLite: "UNIQUE constraint failed: partnerships.protected_id, partnerships.partner_id"
    static const QString unique = QStringLiteral("UNIQUE constraint failed: ");
    const qsizetype at = dbText.indexOf(unique);
    if (at < 0)
        return apiError(500, QStringLiteral("XX000"), dbText);
    QStringList cols;
    for (const QString& part : dbText.mid(at + unique.size()).split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        cols << name.mid(name.indexOf(QLatin1Char('.')) + 1);
    }
    const UniqueKey* key = table.uniqueKeyOn(cols);
    QStringList values;
    for (const QString& c : cols) {
        const Json v = row.value(sstr(c), Json(nullptr));
        values << (v.is_string() ? qstr(v.get<std::string>()) : qstr(v.dump()));
    }
    return apiError(409, QStringLiteral("23505"),
                    QStringLiteral("duplicate key value violates unique constraint \"%1\"")
                        .arg(key ? key->name : table.name + QStringLiteral("_key")),
                    sstr(QStringLiteral("Key (%1)=(%2) already exists.").arg(cols.join(QStringLiteral(", ")),
                                                                            values.join(QStringLiteral(", ")))));
}

void Database::record(Change change)
{
    m_pending.append(std::move(change));
    if (m_depth == 0)
        announce();
}

void Database::announce()
{
    const QString at = nowTimestamp();
    const QList<Change> changes = std::exchange(m_pending, {});
    for (Change change : changes) {
        change.commitTimestamp = at;
        emit changed(change);
    }
}

void Database::begin()
{
    if (m_depth++ == 0)
        run(QStringLiteral("BEGIN"));
}

void Database::commit()
{
    if (m_depth == 0 || --m_depth > 0)
        return;
    run(QStringLiteral("COMMIT"));
    announce();
}

void Database::rollback()
{
    if (m_depth == 0 || --m_depth > 0)
        return;
    run(QStringLiteral("ROLLBACK"));
    m_pending.clear();
}

} // namespace quelmo::standin
