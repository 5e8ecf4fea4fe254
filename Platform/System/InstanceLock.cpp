#include "InstanceLock.h"

#include "ProviderState.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

namespace {

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

qint64 readHolder(int fd)
{
    char text[32] = {};
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    return size > 0 ? QByteArray(text, int(size)).trimmed().toLongLong() : 0;
}

} // namespace

InstanceLock::InstanceLock(const QString& path)
    : m_path(path)
{
    if (m_error = prepareProviderStateFolder(QFileInfo(path).absolutePath()); !m_error.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(path);
    // The holder removes the file as it lets go; a copy that locked the removed file meanwhile
    // finds another file under the name and tries again, so two never hold the name at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No link is followed and no FIFO waited on; mode 0600: a lock another user could open,
        // they could hold.
        m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info {};
        if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
            m_error = QStringLiteral("cannot open %1: %2").arg(path, systemError());
            return;
        }
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            m_error = QStringLiteral("%1 is not a file of this user's").arg(path);
            return;
        }
        ::fchmod(m_fd, 0600);
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                m_outcome = Outcome::Taken;
                m_holder = readHolder(m_fd);
            } else {
                m_error = QStringLiteral("cannot lock %1: %2").arg(path, systemError());
            }
            return;
        }
        struct stat named {};
        if (::lstat(name.constData(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino)
            break;
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        m_error = QStringLiteral("cannot lock %1: it keeps being replaced").arg(path);
        return;
    }
    m_outcome = Outcome::Held;
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
        m_error = QStringLiteral("cannot write to %1: %2").arg(path, systemError());
}

InstanceLock::~InstanceLock()
{
    if (m_fd < 0)
        return;
    // Removed while still held (see the constructor): a lock per network namespace would
    // otherwise leave a file for every namespace that ever ran a copy.
    if (m_outcome == Outcome::Held)
        ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

QString InstanceLock::takenMessage() const
{
    const QString who = m_holder > 0 ? QStringLiteral(" (pid %1)").arg(m_holder) : QString();
    return QStringLiteral("another copy is already running%1; this one exits and leaves it alone").arg(who);
}

} // namespace quelmo
