/*
 * Turns partnerships and the summaries held for them into rows a QML list can show. Each row is a
 * QVariantMap built by `entry`, and role number Qt::UserRole + i reads the i-th key of `roleKeys`,
 * both in `data` and in `roleNames`. `set` rebuilds every row on each call. It then either signals
 * the rows changed in place, when the partnerships are the same, or resets the whole model.
 */
#include "PartnershipListModel.h"

#include <Models/Json.h>

namespace quelmo {

namespace {

const QList<QByteArray>& roleKeys()
{
    // The order fixes the role numbers: key i is role Qt::UserRole + i. Inserting or reordering
    // keys renumbers every role after that point.
    static const QList<QByteArray> keys = {
        "partnershipId", "protectedId", "partnerId", "status", "role", "name", "initials", "avatarId",
        "otherUserId", "isActive", "hasSummary", "isProtected", "lastSeen", "protectionSince",
        "activeRuleCount", "activeServiceCount", "notificationsEnabled", "spokenName",
    };
    return keys;
}

QVariant optionalDate(const std::optional<QDateTime>& date)
{
    // With no date the role gives an empty QVariant, so QML sees no value instead of a default
    // date.
    return date ? QVariant(*date) : QVariant();
}

// Two partners of the same name are two people: a screen reader tells them apart by their place
// among those of that name ("Maya Chen, 2 of 2"), as the eye does by their avatars.
void nameApart(QList<QVariantMap>& entries)
{
    const QString name = QStringLiteral("name");
    // The first pass counts each name across the whole section, and the second numbers repeats in
    // list order. For names A, B, A the counts give A=2, so the rows speak "A, 1 of 2", "B" and
    // "A, 2 of 2".
    QHash<QString, int> counts;
    for (const QVariantMap& entry : std::as_const(entries))
        ++counts[entry.value(name).toString()];
    QHash<QString, int> seen;
    for (QVariantMap& entry : entries) {
        const QString own = entry.value(name).toString();
        const int count = counts.value(own);
        entry.insert(QStringLiteral("spokenName"),
                     count > 1 ? QStringLiteral("%1, %2 of %3").arg(own).arg(++seen[own]).arg(count) : own);
    }
}

} // namespace

PartnershipListModel::PartnershipListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

int PartnershipListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant PartnershipListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // Roles below Qt::UserRole or past the last key give an empty value rather than reading out of
    // range.
    const qsizetype key = role - Qt::UserRole;
    if (key < 0 || key >= roleKeys().size())
        return {};
    // A row without a summary has no summary keys, so those roles give an empty QVariant.
    return m_entries[index.row()].value(QString::fromLatin1(roleKeys()[key]));
}

QHash<int, QByteArray> PartnershipListModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (qsizetype i = 0; i < roleKeys().size(); ++i)
        names.insert(Qt::UserRole + int(i), roleKeys()[i]);
    return names;
}

QVariantMap PartnershipListModel::entry(const PartnershipDisplay& display, const PartnerSummary* summary)
{
    const Partnership& p = display.partnership;
    QVariantMap entry{
        {QStringLiteral("partnershipId"), uuidText(p.id)},
        {QStringLiteral("protectedId"), uuidText(p.protectedId)},
        {QStringLiteral("partnerId"), p.partnerId ? uuidText(*p.partnerId) : QString()},
        {QStringLiteral("status"), p.status},
        {QStringLiteral("role"), display.currentUserRole == PartnershipDisplay::Role::Partner ? QStringLiteral("partner")
                                                                                              : QStringLiteral("protected")},
        {QStringLiteral("name"), display.partnerName()},
        {QStringLiteral("initials"), display.partnerInitials()},
        {QStringLiteral("avatarId"), display.otherUser.avatarId.value_or(QString())},
        {QStringLiteral("otherUserId"), uuidText(display.otherUser.id)},
        {QStringLiteral("isActive"), summary ? summary->isProtected : p.isActive()},
        {QStringLiteral("hasSummary"), summary != nullptr},
    };
    // These keys exist only with a summary, so a view can test `hasSummary` before reading them.
    if (summary) {
        entry.insert(QStringLiteral("isProtected"), summary->isProtected);
        entry.insert(QStringLiteral("lastSeen"), optionalDate(summary->lastSeen));
        entry.insert(QStringLiteral("protectionSince"), optionalDate(summary->protectionSince));
        entry.insert(QStringLiteral("activeRuleCount"), summary->activeRuleCount);
        entry.insert(QStringLiteral("activeServiceCount"), summary->activeServiceCount);
        entry.insert(QStringLiteral("notificationsEnabled"), summary->notificationsEnabled);
    }
    return entry;
}

void PartnershipListModel::set(const QList<PartnershipDisplay>& displays, const PartnerSummaryMap& summaries)
{
    QList<QVariantMap> entries;
    for (const PartnershipDisplay& display : displays) {
        // Summaries are looked up by partnership id, so a partnership with no entry in the map
        // gets a null summary.
        const auto it = summaries.constFind(display.partnership.id);
        entries.append(entry(display, it == summaries.constEnd() ? nullptr : &*it));
    }
    nameApart(entries);
    // The partnerships are unchanged but their summaries may not be, so every row signals a change
    // without a reset, which keeps the view's rows and scroll position.
    if (displays == m_displays) {
        m_displays = displays;
        m_entries = entries;
        if (!m_entries.isEmpty())
            emit dataChanged(index(0), index(int(m_entries.size()) - 1));
        return;
    }
    // This must be read before `m_displays` is replaced. `countChanged` fires only when the number
    // of rows differs.
    const bool countChanges = displays.size() != m_displays.size();
    beginResetModel();
    m_displays = displays;
    m_entries = entries;
    endResetModel();
    if (countChanges)
        emit countChanged();
}

} // namespace quelmo
