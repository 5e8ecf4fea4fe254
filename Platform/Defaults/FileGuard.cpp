#include "FileGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool ownedBy(const struct stat& st, uint owner)
{
    return st.st_uid == owner || st.st_uid == 0;
}

// Opens the file of an absolute path folder by folder, each folder opened without following
// links and checked before the next step, so nothing on the path can be swapped for a link
// between the check and the open. -1 with `result` telling why.
int openOwned(const QString& path, uint owner, GuardedRead& result)
{
    const QByteArray absolute = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    const QList<QByteArray> names = absolute.split('/');
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        result.error = systemError(errno);
        return -1;
    }
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray& name = names[i];
        if (name.isEmpty())
            continue;
        const bool last = i == names.size() - 1;
        const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int next = ::openat(dir, name.constData(), flags);
        const int error = errno;
        ::close(dir);
        if (next < 0) {
            if (error == ENOENT)
                result.missing = true;
            else if (error == ELOOP || error == ENOTDIR)
                result.error = last ? QStringLiteral("is a symbolic link") : QStringLiteral("a folder on its path is a link or not a folder");
            else
                result.error = systemError(error);
            return -1;
        }
        struct stat st {};
        if (::fstat(next, &st) != 0 || !ownedBy(st, owner) || (!last && !S_ISDIR(st.st_mode))) {
            result.error = last ? QStringLiteral("belongs to another user") : QStringLiteral("a folder on its path belongs to another user");
            ::close(next);
            return -1;
        }
        dir = next;
    }
    return dir;
}

} // namespace

GuardedRead readGuardedFile(const QString& path, qint64 maxSize, std::optional<uint> owner)
{
    GuardedRead result;
    int fd = -1;
    if (owner) {
        fd = openOwned(path, *owner, result);
        if (fd < 0)
            return result;
    } else {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT)
                result.missing = true;
            else if (errno == ELOOP)
                result.error = QStringLiteral("is a symbolic link");
            else
                result.error = systemError(errno);
            return result;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result.error = QStringLiteral("not a regular file");
    else if (owner && st.st_nlink != 1)
        result.error = QStringLiteral("has other links"); // a hard link to a file that is not the user's
    else if (st.st_size > maxSize)
        result.error = QStringLiteral("larger than %1 bytes").arg(maxSize);
    if (!result.error.isEmpty()) {
        ::close(fd);
        return result;
    }
    result.data.resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < result.data.size()) {
        const ssize_t n = ::read(fd, result.data.data() + done, size_t(result.data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    result.data.truncate(done);
    return result;
}

} // namespace quelmo
