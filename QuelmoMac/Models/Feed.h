#pragma once

// Alerts prepared for feed rows. Built in memory by the screens, never coded to or from JSON.

#include "Alerts.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// The device an alert concerns, as shown beside a row. Equal and hashed by all three fields.
struct DeviceInfo {
    QUuid deviceId;
    std::optional<QString> deviceName;
    std::optional<QString> platform;

    bool operator==(const DeviceInfo&) const = default;
};

size_t qHash(const DeviceInfo& info, size_t seed = 0);

// One partner told of an alert; `pushed` false shows the partner as queued. Equal and hashed by
// all four fields.
struct RecipientInfo {
    QString name;
    std::optional<QString> avatarId;
    QString initials;
    bool pushed = false;

    bool operator==(const RecipientInfo&) const = default;
};

size_t qHash(const RecipientInfo& info, size_t seed = 0);

// One alert ready for a feed row. Its identity, equality and hash are the alert's `id` alone, so
// an item rebuilt with a new note count or new recipients is the same item.
struct ActivityFeedItem {
    QuelmoAlert alert;
    QString actorName;
    std::optional<QString> avatarId;
    QString initials;
    QList<RecipientInfo> recipients;
    qint64 noteCount = 0;
    std::optional<DeviceInfo> deviceInfo;

    const QUuid& id() const { return alert.id; }
    bool operator==(const ActivityFeedItem& other) const { return alert.id == other.alert.id; }
};

size_t qHash(const ActivityFeedItem& item, size_t seed = 0);

} // namespace quelmo
