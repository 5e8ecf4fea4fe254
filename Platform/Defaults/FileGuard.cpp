#include "FileGuard.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

GuardedRead readGuardedFile(const QString& path, qint64 maxSize)
{
    GuardedRead result;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            result.missing = true;
        else if (errno == ELOOP)
            result.error = QStringLiteral("is a symbolic link");
        else
            result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result.error = QStringLiteral("not a regular file");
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
