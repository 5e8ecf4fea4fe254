#pragma once

#include "Json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// One row of `users`. Identified by `id`; no equality of its own. `avatarId` is carried as text,
// unchecked against the built-in avatars. Another person's row is read as their partner profile,
// without `authId` and `accountabilityCode`: only one's own row carries them.
struct AppUser {
    QUuid id;
    std::optional<QUuid> authId;
    std::optional<QString> email;
    std::optional<QString> displayName;
    std::optional<QString> accountabilityCode;
    std::optional<QString> avatarId;
    bool isGuest = false;
    QDateTime createdAt;

    static AppUser decode(const Json& json);
    Json encode() const;
};

} // namespace quelmo
