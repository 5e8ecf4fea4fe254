#pragma once

#include "AppUser.h"
#include "Json.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// One row of `partnerships`: `protectedId` is watched by `partnerId`. Identified by `id`; no
// equality of its own. "active" is the only status the application writes or tests for.
struct Partnership {
    QUuid id;
    QUuid protectedId;
    std::optional<QUuid> partnerId;
    QString status;
    QDateTime createdAt;

    bool isActive() const { return status == QLatin1String("active"); }

    static Partnership decode(const Json& json);
    Json encode() const;
};

// A partnership as the signed-in user sees it: the other side and the user's own side. Equal and
// hashed by the partnership's id alone, so a display stays the same after the other user's
// name or avatar changed.
struct PartnershipDisplay {
    // `protected`: the signed-in user is watched by `otherUser`; `partner`: the signed-in user
    // watches `otherUser`.
    enum class Role { Protected, Partner };

    Partnership partnership;
    AppUser otherUser;
    Role currentUserRole = Role::Partner;

    const QUuid& id() const { return partnership.id; }
    // The other user's initials as partner cards and lists show them.
    QString partnerInitials() const;
    // The other user's name: display name (even an empty one), else e-mail, else "Partner".
    QString partnerName() const;

    bool operator==(const PartnershipDisplay& other) const { return partnership.id == other.partnership.id; }
};

size_t qHash(const PartnershipDisplay& display, size_t seed = 0);

} // namespace quelmo
