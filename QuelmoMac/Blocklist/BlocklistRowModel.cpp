#include "BlocklistRowModel.h"

#include <QSet>

namespace quelmo {

BlocklistRowModel::BlocklistRowModel(QStringList roleNames, QObject* parent)
    : QAbstractListModel(parent)
    , m_roleNames(std::move(roleNames))
{
}

int BlocklistRowModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant BlocklistRowModel::data(const QModelIndex& index, int role) const
{
    const int column = role - Qt::UserRole;
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) || column < 0
        || column >= m_roleNames.size())
        return {};
    return m_rows[index.row()].values.value(m_roleNames[column]);
}

QHash<int, QByteArray> BlocklistRowModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roleNames.size(); ++i)
        names.insert(Qt::UserRole + i, m_roleNames[i].toUtf8());
    return names;
}

QVariant BlocklistRowModel::get(int row, const QString& role) const
{
    return row >= 0 && row < m_rows.size() ? m_rows[row].values.value(role) : QVariant();
}

void BlocklistRowModel::setRows(QList<Row> rows)
{
    const int countBefore = count();
    QSet<QString> nextKeys;
    for (const Row& row : rows)
        nextKeys.insert(row.key);

    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (nextKeys.contains(m_rows[i].key))
            continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }

    // The rows that stay must keep their order; when they do not, start afresh.
    QSet<QString> keptKeys;
    for (const Row& row : m_rows)
        keptKeys.insert(row.key);
    QStringList keptInNextOrder;
    for (const Row& row : rows) {
        if (keptKeys.contains(row.key))
            keptInNextOrder << row.key;
    }
    bool sameOrder = keptInNextOrder.size() == m_rows.size();
    for (int i = 0; sameOrder && i < m_rows.size(); ++i)
        sameOrder = m_rows[i].key == keptInNextOrder[i];
    if (!sameOrder) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    } else {
        for (int i = 0; i < rows.size(); ++i) {
            if (i < m_rows.size() && m_rows[i].key == rows[i].key) {
                if (m_rows[i].values != rows[i].values) {
                    m_rows[i].values = rows[i].values;
                    emit dataChanged(index(i), index(i));
                }
                continue;
            }
            beginInsertRows({}, i, i);
            m_rows.insert(i, rows[i]);
            endInsertRows();
        }
    }
    if (count() != countBefore)
        emit countChanged();
}

} // namespace quelmo
