#pragma once

#include "PartnerSummaries.h"

#include <Models/Partnership.h>

#include <QAbstractListModel>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// One section of the partner list: partnerships in the view model's order, each with the
// summary held for it. Roles are the keys of `entry`.
class PartnershipListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The partners view model owns its lists")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit PartnershipListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_displays.size()); }

    // Same partnerships in the same order: rows change in place; otherwise the list is rebuilt.
    void set(const QList<PartnershipDisplay>& displays, const PartnerSummaryMap& summaries);

    // What a row shows, and what routes carry: partnershipId, protectedId, partnerId, status,
    // role ("partner" or "protected"), name, initials, avatarId, otherUserId; with a summary also
    // hasSummary, isProtected, lastSeen, protectionSince, activeRuleCount, activeServiceCount,
    // notificationsEnabled. `isActive` is the avatar's dot: the summary's protection, else
    // whether the partnership is active.
    static QVariantMap entry(const PartnershipDisplay& display, const PartnerSummary* summary);

signals:
    void countChanged();

private:
    QList<PartnershipDisplay> m_displays;
    QList<QVariantMap> m_entries;
};

} // namespace quelmo
