#pragma once

#include <QString>

namespace quelmo {

// One running copy of a daemon per lock file: an exclusive flock(2) held for the life of the
// process (the kernel lets go of it however the process ends). The holder's pid is written into
// the file for the message a second copy gives; the file goes when the holder ends normally.
class InstanceLock {
public:
    enum class Outcome {
        Held,        // this process holds the lock
        Taken,       // another process holds it
        Unavailable, // the file cannot be used as a lock (no folder, not ours to write in, …)
    };

    // Takes the lock of `path` without waiting. Root uses only a folder that root owns and no one
    // else may write to, and the file is root's alone: no other user can take the lock first.
    explicit InstanceLock(const QString& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome outcome() const { return m_outcome; }
    // Taken: the holder's pid (0 when it wrote none yet). Unavailable: why.
    qint64 holder() const { return m_holder; }
    const QString& error() const { return m_error; }

    // What a second copy says before it exits (after the program's name).
    QString takenMessage() const;

private:
    QString m_path;
    int m_fd = -1;
    Outcome m_outcome = Outcome::Unavailable;
    qint64 m_holder = 0;
    QString m_error;
};

} // namespace quelmo
