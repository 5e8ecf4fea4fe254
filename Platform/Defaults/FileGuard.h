#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quelmo {

struct GuardedRead {
    QByteArray data;
    bool missing = false; // no file at all
    QString error;        // set when the file exists but was refused or unreadable
};

// Reads a whole file that another user may own, refusing links, non-regular files and files
// larger than `maxSize`, so a privileged reader can't be pointed elsewhere.
//
// With an `owner` (a user id), the file and every folder on its path must belong to that user
// or to root, no folder on the path may be a link either, and the file may have no other (hard)
// link: a root daemon reading a user's settings then reads only what that user (or root) put
// there, never another user's file.
GuardedRead readGuardedFile(const QString& path, qint64 maxSize, std::optional<uint> owner = std::nullopt);

} // namespace quelmo
