#include "KeyedListModel.h"

#include <QSet>

namespace quelmo {

KeyedListModel::KeyedListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void KeyedListModel::setKeyName(const QString& name)
{
    if (m_keyName == name)
        return;
    beginResetModel();
    m_keyName = name;
    endResetModel();
    emit keyNameChanged();
}

QString KeyedListModel::keyOf(const QVariant& item) const
{
    return item.toMap().value(m_keyName).toString();
}

void KeyedListModel::setItems(const QVariantList& items)
{
    // Keys must be unique to be matched; a list with repeats is shown as given, from scratch.
    QSet<QString> newKeys;
    for (const QVariant& item : items)
        newKeys.insert(keyOf(item));
    if (newKeys.size() != items.size()) {
        beginResetModel();
        m_items = items;
        endResetModel();
        emit itemsChanged();
        return;
    }

    // Rows whose key is gone, from the last up.
    for (int row = int(m_items.size()) - 1; row >= 0; --row) {
        if (!newKeys.contains(keyOf(m_items.at(row)))) {
            beginRemoveRows({}, row, row);
            m_items.removeAt(row);
            endRemoveRows();
        }
    }
    // Then row by row into the new order: an existing row moves up to its place, a new one is
    // inserted there, and a row already in place takes the new value.
    for (int row = 0; row < items.size(); ++row) {
        const QString key = keyOf(items.at(row));
        int found = -1;
        for (int at = row; at < m_items.size(); ++at) {
            if (keyOf(m_items.at(at)) == key) {
                found = at;
                break;
            }
        }
        if (found < 0) {
            beginInsertRows({}, row, row);
            m_items.insert(row, items.at(row));
            endInsertRows();
            continue;
        }
        if (found != row) {
            beginMoveRows({}, found, found, {}, row);
            m_items.move(found, row);
            endMoveRows();
        }
        if (m_items.at(row) != items.at(row)) {
            m_items[row] = items.at(row);
            emit dataChanged(index(row), index(row));
        }
    }
    emit itemsChanged();
}

int KeyedListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QVariant& item = m_items.at(index.row());
    if (role == KeyRole)
        return keyOf(item);
    if (role == EntryRole)
        return item;
    return {};
}

QHash<int, QByteArray> KeyedListModel::roleNames() const
{
    return {{KeyRole, "key"}, {EntryRole, "entry"}};
}

} // namespace quelmo
