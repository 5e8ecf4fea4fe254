#pragma once

#include "Alerts.h"
#include "Device.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelmo {

// Which of a user's devices stands for the user, and which rows belong to whom when one query
// returned them for many users. Maps keyed by user use `userKey`: the canonical text of the id in
// lower case (a key built from upper-case text finds nothing).

QString userKey(const QUuid& userId);

// Connected devices first, then the later `lastSeen` first (none counts as the distant past);
// a stable sort, so devices that tie keep their order.
QList<Device> sortDevicesByRecency(QList<Device> devices);
// The first device of that order; none for no devices.
std::optional<Device> mostRecentDevice(const QList<Device>& devices);

// Groups in one pass, keeping the input order within each user's list.
QHash<QString, QList<Device>> devicesByUser(const QList<Device>& devices);
// Alerts without a user id go under the empty key.
QHash<QString, QList<QuelmoAlert>> alertsByUser(const QList<QuelmoAlert>& alerts);

// A row read only for whose it is: "user_id" alone (active rules and services, their changes).
struct UserIdRow {
    QUuid userId;
    static UserIdRow decode(const Json& row);
};

// The same grouping for any row with a `userId`.
template <typename Row>
QHash<QString, QList<Row>> rowsByUser(const QList<Row>& rows)
{
    QHash<QString, QList<Row>> groups;
    for (const Row& row : rows)
        groups[userKey(row.userId)].append(row);
    return groups;
}

} // namespace quelmo
