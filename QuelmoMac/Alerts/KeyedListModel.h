#pragma once

#include <QAbstractListModel>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// A list of maps for a Repeater whose delegates must live on while the list is replaced: rows are
// matched by the map's `keyName` entry, so a new list moves, inserts and removes rows and updates
// the others in place instead of resetting the view (a reply being typed keeps its field).
//
//   KeyedListModel { id: threads; keyName: "partnerId"; items: viewModel.partnerThreads }
//   Repeater { model: threads; delegate: Item { required property var entry } }
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString keyName READ keyName WRITE setKeyName NOTIFY keyNameChanged)
    Q_PROPERTY(QVariantList items READ items WRITE setItems NOTIFY itemsChanged)
    Q_PROPERTY(int count READ count NOTIFY itemsChanged)

public:
    enum Role { KeyRole = Qt::UserRole + 1, EntryRole };

    explicit KeyedListModel(QObject* parent = nullptr);

    QString keyName() const { return m_keyName; }
    void setKeyName(const QString& name);
    QVariantList items() const { return m_items; }
    void setItems(const QVariantList& items);
    int count() const { return int(m_items.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void keyNameChanged();
    void itemsChanged();

private:
    QString keyOf(const QVariant& item) const;

    QString m_keyName = QStringLiteral("id");
    QVariantList m_items;
};

} // namespace quelmo
