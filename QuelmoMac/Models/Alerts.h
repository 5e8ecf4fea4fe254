#pragma once

#include "Json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// One row of `alerts`: an event of a user's protection or blocklist. `alertType`, `severity` and
// `stopReason` carry any text unchanged. Equal and hashed by all thirteen fields.
struct QuelmoAlert {
    QUuid id;
    std::optional<QUuid> userId;
    std::optional<QUuid> deviceId;
    QString alertType;
    QString severity;
    std::optional<QString> stopReason;
    std::optional<QString> message;
    bool acknowledged = false;
    QDateTime createdAt;
    std::optional<QString> domain;
    std::optional<QString> faviconUrl;
    std::optional<QString> serviceId;
    std::optional<QString> serviceName;

    static QuelmoAlert decode(const Json& json);
    Json encode() const;

    bool operator==(const QuelmoAlert&) const = default;
};

size_t qHash(const QuelmoAlert& alert, size_t seed = 0);

// One row of `alert_recipients`: a partner to be told of an alert; `pushedAt` none = queued.
struct AlertRecipient {
    QUuid id;
    QUuid alertId;
    QUuid partnerId;
    std::optional<QDateTime> pushedAt;

    static AlertRecipient decode(const Json& json);
    Json encode() const;
};

// One row of `alert_notes`: a note on an alert; no `recipientId` = addressed to everyone told.
struct AlertNote {
    QUuid id;
    QUuid alertId;
    QUuid senderId;
    std::optional<QUuid> recipientId;
    QString message;
    QDateTime createdAt;

    static AlertNote decode(const Json& json);
    Json encode() const;
};

} // namespace quelmo
