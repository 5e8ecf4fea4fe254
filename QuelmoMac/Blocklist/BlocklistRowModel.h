#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// The rows of one section of the blocklist screen, already sorted. A new list is applied as the
// smallest change (rows removed, inserted or updated in place, matched by key), so a row's view
// keeps its state (hover, an open device picker) while the entry it shows changes.
class BlocklistRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    struct Row {
        QString key;        // unique within the list
        QVariantMap values; // by role name
    };

    // `roleNames` are the keys of every row's values.
    explicit BlocklistRowModel(QStringList roleNames, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_rows.size()); }
    const QList<Row>& rows() const { return m_rows; }
    void setRows(QList<Row> rows);

    // The value of one role of the row at `row`, for tests and QML.
    Q_INVOKABLE QVariant get(int row, const QString& role) const;

signals:
    void countChanged();

private:
    QStringList m_roleNames;
    QList<Row> m_rows;
};

} // namespace quelmo
