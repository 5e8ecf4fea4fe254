#pragma once

#include <QByteArray>
#include <QString>

namespace quelmo {

struct GuardedRead {
    QByteArray data;
    bool missing = false; // no file at all
    QString error;        // set when the file exists but was refused or unreadable
};

// Reads a whole file that another user may own, refusing links, non-regular files and files
// larger than `maxSize`, so a privileged reader can't be pointed elsewhere.
GuardedRead readGuardedFile(const QString& path, qint64 maxSize);

} // namespace quelmo
