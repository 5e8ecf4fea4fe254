#pragma once

#include "BlockSchedule.h"
#include "Json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// One row of `custom_rules`: a blocked domain. Identified by the optional `id`: entries not yet
// stored share the absent id. A new entry is encoded without `id` and `created_at`, which the
// backend assigns; `deviceIds` none = every device of the user.
struct CustomRule {
    std::optional<QUuid> id;
    QUuid userId;
    QString domain;
    bool isActive = false;
    std::optional<QDateTime> createdAt;
    std::optional<QString> faviconUrl;
    std::optional<BlockSchedule> schedule;
    std::optional<QList<QUuid>> deviceIds;

    static CustomRule decode(const Json& json);
    Json encode() const;
};

// One row of `blocked_services`: a blocked catalogue service, with the same controls.
struct BlockedService {
    std::optional<QUuid> id;
    QUuid userId;
    QString serviceId;
    QString serviceName;
    bool isActive = false;
    std::optional<QString> iconUrl;
    std::optional<QDateTime> createdAt;
    std::optional<BlockSchedule> schedule;
    std::optional<QList<QUuid>> deviceIds;

    static BlockedService decode(const Json& json);
    Json encode() const;
};

} // namespace quelmo
