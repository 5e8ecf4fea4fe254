#pragma once

#include "Schema.h"

#include <QObject>
#include <QSqlQuery>

namespace quelmo::standin {

// One committed change of a public table, as realtime broadcasts it.
struct Change {
    QString table;
    QString type; // "INSERT", "UPDATE", "DELETE"
    Json record;  // null for DELETE
    Json oldRecord; // null for INSERT
    QString commitTimestamp;
};

// The SQLite store behind every service. Rows travel as JSON objects in their stored form
// (see coerceValue); values are always bound, and only names from the schema reach SQL text.
class Database : public QObject {
    Q_OBJECT
public:
    explicit Database(QObject* parent = nullptr);
    ~Database() override;

    // Opens (creating) the file and the public tables. Returns "" or the error.
    QString open(const QString& path);

    QList<Json> select(const Table& table, const QString& where = {}, const QVariantList& binds = {},
                       const QString& orderBy = {});
    std::optional<Json> findById(const Table& table, const QString& id);

    // Defaults fill the columns `values` leaves out. Returns the stored row.
    std::variant<Json, ApiError> insert(const Table& table, const Json& values);
    // Sets the columns of `changes` on row `id`. Returns the new row.
    std::variant<Json, ApiError> update(const Table& table, const QString& id, const Json& changes);
    void remove(const Table& table, const QString& id);

    // Transactions nest; changes are announced once the outermost one commits.
    void begin();
    void commit();
    void rollback();

    // For the services' own private tables.
    QSqlQuery run(const QString& sql, const QVariantList& binds = {}, bool* ok = nullptr);

    static QString quoted(const QString& identifier);

signals:
    void changed(const quelmo::standin::Change& change);

private:
    ApiError constraintError(const Table& table, const QString& dbText, const Json& row) const;
    void record(Change change);
    void announce();

    QString m_connection;
    int m_depth = 0;
    QList<Change> m_pending;
};

} // namespace quelmo::standin
