#include "NotifyCenter.h"

#include <Logger.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <endian.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("notify"));
    return logger;
}

// Socket files are "<hash of the name>-<random>", so any name fits a socket path and several
// processes (or centers) can observe one name side by side.
QByteArray prefixFor(const QString& name)
{
    return QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(16) + '-';
}

// sun_path holds 108 bytes; a deep folder goes through its descriptor in /proc instead.
bool makeAddress(int dirFd, const QByteArray& directory, const QByteArray& file, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    QByteArray path = directory + '/' + file;
    if (path.size() >= qsizetype(sizeof address.sun_path)) {
        if (dirFd < 0)
            return false;
        path = "/proc/self/fd/" + QByteArray::number(dirFd) + '/' + file;
        if (path.size() >= qsizetype(sizeof address.sun_path))
            return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return true;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Calls `visit(dirFd, file, address)` for each socket file in `directory` whose name starts with
// `prefix`; stops early when it returns false.
template<typename Visit>
void forEachSocketFile(const QString& directory, const QByteArray& prefix, Visit visit)
{
    const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return; // no folder: nobody has ever observed
    DIR* dir = ::fdopendir(::dup(dirFd));
    if (!dir) {
        ::close(dirFd);
        return;
    }
    const QByteArray dirPath = QFile::encodeName(directory);
    while (dirent* entry = ::readdir(dir)) {
        const QByteArray file(entry->d_name);
        if (!file.startsWith(prefix))
            continue;
        struct stat st {};
        // Only sockets: a folder given by the environment may hold anything.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_un address;
        if (makeAddress(dirFd, dirPath, file, address) && !visit(dirFd, file, address))
            break;
    }
    ::closedir(dir);
    ::close(dirFd);
}

// Lets `user` send to the socket file beside its owner, by the file's access list: its owner
// may set that without any capability (the daemons run as root without CAP_CHOWN). None: the
// owner alone. "" = done, else why not.
QString grantSending(int dirFd, const QByteArray& file, std::optional<uint> user)
{
    static constexpr char accessList[] = "system.posix_acl_access";
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(dirFd) + '/' + file;
    if (!user) {
        if (::removexattr(path.constData(), accessList) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
            return errnoText();
        return {};
    }
    struct {
        posix_acl_xattr_header header;
        posix_acl_xattr_entry entries[5];
    } list {};
    list.header.a_version = htole32(POSIX_ACL_XATTR_VERSION);
    const auto entry = [](quint16 tag, quint16 permissions, quint32 id) {
        return posix_acl_xattr_entry{htole16(tag), htole16(permissions), htole32(id)};
    };
    const quint32 none = quint32(ACL_UNDEFINED_ID);
    list.entries[0] = entry(ACL_USER_OBJ, ACL_READ | ACL_WRITE, none);
    list.entries[1] = entry(ACL_USER, ACL_READ | ACL_WRITE, *user);
    list.entries[2] = entry(ACL_GROUP_OBJ, 0, none);
    list.entries[3] = entry(ACL_MASK, ACL_READ | ACL_WRITE, none);
    list.entries[4] = entry(ACL_OTHER, 0, none);
    if (::setxattr(path.constData(), accessList, &list, sizeof list, 0) != 0)
        return errnoText();
    return {};
}

} // namespace

struct NotifyCenter::Channel {
    int fd = -1;
    int dirFd = -1;
    QByteArray fileName;
    QSocketNotifier* notifier = nullptr;
    // Dispatches are spaced by the center's interval; a post meanwhile waits for `later`.
    std::chrono::steady_clock::time_point lastDispatch;
    QTimer* later = nullptr;

    ~Channel()
    {
        // The channel may go from inside its own notifier's signal (a handler that removes
        // itself), so the notifier is only switched off here.
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        if (later) {
            later->stop();
            later->deleteLater();
        }
        if (fd >= 0)
            ::close(fd);
        if (dirFd >= 0) {
            ::unlinkat(dirFd, fileName.constData(), 0);
            ::close(dirFd);
        }
    }
};

NotifyCenter::NotifyCenter(QString directory, QObject* parent) : QObject(parent), m_directory(std::move(directory))
{
    // Sockets of observers that were killed would stay in the folder for good.
    clearGoneObservers(m_directory);
}

NotifyCenter::~NotifyCenter() = default;

QString NotifyCenter::prepareSharedDirectory(const QString& directory)
{
    for (const QString& folder : {QFileInfo(directory).absolutePath(), directory}) {
        const QByteArray path = QFile::encodeName(folder);
        if (::mkdir(path.constData(), 0755) != 0 && errno != EEXIST)
            return QStringLiteral("cannot create %1: %2").arg(folder, errnoText());
        // Opened without following a link, so the mending below lands on the folder itself.
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return QStringLiteral("%1 is not a folder: %2").arg(folder, errnoText());
        struct stat st {};
        const bool ok = ::fstat(fd, &st) == 0 && (st.st_uid == 0 || ::fchown(fd, 0, 0) == 0)
            && ((st.st_mode & 07777) == 0755 || ::fchmod(fd, 0755) == 0);
        ::close(fd);
        if (!ok)
            return QStringLiteral("cannot make %1 root's: %2").arg(folder, errnoText());
    }
    return {};
}

QString NotifyCenter::defaultDirectory()
{
    const QString fromEnv = qEnvironmentVariable("QUELMO_NOTIFY_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString system = QStringLiteral("/run/quelmo/notify");
    // The daemons run as root and observe; they make the shared folder so that the app, posting
    // as its user, finds them there.
    if (::geteuid() == 0) {
        if (const QString problem = prepareSharedDirectory(system); !problem.isEmpty())
            log().error(QStringLiteral("Notification folder: %1").arg(problem));
    }
    struct stat st {};
    if (::stat(QFile::encodeName(system).constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return system;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return runtime + QStringLiteral("/quelmo-notify");
}

NotifyCenter& NotifyCenter::instance()
{
    static NotifyCenter* center = [] {
        auto* c = new NotifyCenter(defaultDirectory());
        // Close the sockets while the application still exists.
        qAddPostRoutine([] { delete center; center = nullptr; });
        return c;
    }();
    Q_ASSERT(center);
    return *center;
}

bool NotifyCenter::isValidName(const QString& name)
{
    const QByteArray bytes = name.toUtf8();
    return !bytes.isEmpty() && bytes.size() <= maxNameLength && !bytes.contains('\0');
}

void NotifyCenter::post(const QString& name)
{
    // Looked up each time: the daemons may make the shared folder after the app started.
    postTo(defaultDirectory(), name);
}

void NotifyCenter::postNotification(const QString& name) const
{
    postTo(m_directory, name);
}

void NotifyCenter::postTo(const QString& directory, const QString& name)
{
    if (!isValidName(name)) {
        log().error(QStringLiteral("Refused to post an invalid notification name"));
        return;
    }
    const QByteArray payload = name.toUtf8();
    int sender = -1;
    forEachSocketFile(directory, prefixFor(name), [&](int dirFd, const QByteArray& file, const sockaddr_un& address) {
        if (sender < 0 && (sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0)
            return false;
        const ssize_t sent = ::sendto(sender, payload.constData(), size_t(payload.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // A socket file whose process is gone refuses: clear it away. A full queue drops this
        // post, which the observer's pending wake-up covers.
        if (sent < 0 && errno == ECONNREFUSED)
            ::unlinkat(dirFd, file.constData(), 0);
        return true;
    });
    if (sender >= 0)
        ::close(sender);
}

void NotifyCenter::clearGoneObservers(const QString& directory)
{
    forEachSocketFile(directory, {}, [](int dirFd, const QByteArray& file, const sockaddr_un& address) {
        const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0)
            return false;
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
            ::unlinkat(dirFd, file.constData(), 0);
        ::close(probe);
        return true;
    });
}

NotifyCenter::Channel* NotifyCenter::channelFor(const QString& name)
{
    if (auto it = m_channels.find(name); it != m_channels.end())
        return it->get();

    const QByteArray dirPath = QFile::encodeName(m_directory);
    if (!QDir().exists(m_directory)) {
        // A private fallback folder; the shared one under /run is made by a root process.
        if (::mkdir(dirPath.constData(), 0700) != 0 && errno != EEXIST) {
            log().error(QStringLiteral("Cannot create notification folder %1: %2").arg(m_directory, errnoText()));
            return nullptr;
        }
    }
    auto channel = std::make_shared<Channel>();
    channel->dirFd = ::open(dirPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    channel->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (channel->dirFd < 0 || channel->fd < 0) {
        log().error(QStringLiteral("Cannot observe notifications in %1: %2").arg(m_directory, errnoText()));
        return nullptr;
    }
    const QByteArray prefix = prefixFor(name);
    bool bound = false;
    for (int attempt = 0; attempt < 8 && !bound; ++attempt) {
        channel->fileName = prefix + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        sockaddr_un address;
        if (!makeAddress(channel->dirFd, dirPath, channel->fileName, address))
            break;
        bound = ::bind(channel->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (!bound && errno != EADDRINUSE)
            break;
    }
    if (!bound) {
        log().error(QStringLiteral("Cannot observe notifications in %1: %2").arg(m_directory, errnoText()));
        channel->fileName.clear();
        return nullptr;
    }
    // The kernel tells each datagram's sender, whatever the sender claims.
    const int on = 1;
    ::setsockopt(channel->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    handOver(*channel);

    channel->notifier = new QSocketNotifier(channel->fd, QSocketNotifier::Read);
    connect(channel->notifier, &QSocketNotifier::activated, this, [this, name, raw = channel.get()] {
        // Drain everything queued, then call the observers once.
        const QByteArray expected = name.toUtf8();
        char buffer[maxNameLength + 1];
        bool matched = false;
        for (;;) {
            iovec data{buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            msghdr message {};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(raw->fd, &message, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0)
                break;
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS)
                continue;
            ucred sender {};
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            if (!admits(sender.uid))
                continue;
            if (n == expected.size() && std::memcmp(buffer, expected.constData(), size_t(n)) == 0)
                matched = true;
        }
        if (matched)
            received(name, *raw);
    });
    Channel* raw = channel.get();
    m_channels.insert(name, std::move(channel));
    return raw;
}

int NotifyCenter::observe(const QString& name, QObject* context, std::function<void()> handler)
{
    if (!isValidName(name)) {
        log().error(QStringLiteral("Refused to observe an invalid notification name"));
        return -1;
    }
    if (!channelFor(name))
        return -1;
    const int token = m_nextToken++;
    m_observers.insert(token, Observer{name, context, context != nullptr, std::move(handler)});
    if (context)
        connect(context, &QObject::destroyed, this, [this, context] { removeEveryObserver(context); });
    return token;
}

void NotifyCenter::removeObserver(int token)
{
    const auto it = m_observers.find(token);
    if (it == m_observers.end())
        return;
    const QString name = it->name;
    m_observers.erase(it);
    dropChannelIfUnused(name);
}

void NotifyCenter::removeEveryObserver(QObject* context)
{
    QList<int> tokens;
    for (auto it = m_observers.cbegin(); it != m_observers.cend(); ++it)
        if (it->hadContext && (it->context == context || it->context.isNull()))
            tokens << it.key();
    for (int token : tokens)
        removeObserver(token);
}

void NotifyCenter::dropChannelIfUnused(const QString& name)
{
    for (const Observer& observer : std::as_const(m_observers))
        if (observer.name == name)
            return;
    m_channels.remove(name);
}

bool NotifyCenter::admits(uint uid) const
{
    return uid == 0 || uid == uint(::geteuid()) || (m_admitted && *m_admitted == uid);
}

// Only the socket file's owner (this process's user), root and the admitted user can send to it.
void NotifyCenter::handOver(const Channel& channel)
{
    const std::optional<uint> other = m_admitted && *m_admitted != uint(::geteuid()) ? m_admitted : std::nullopt;
    QString problem;
    // The mode first: it would take the admitted user's permissions back from the access list.
    if (::fchmodat(channel.dirFd, channel.fileName.constData(), 0600, 0) != 0)
        problem = errnoText();
    else
        problem = grantSending(channel.dirFd, channel.fileName, other);
    if (!problem.isEmpty() && other)
        problem = QStringLiteral("Cannot let user %1 post to the notification socket in %2: %3").arg(*other).arg(m_directory, problem);
    else if (!problem.isEmpty())
        problem = QStringLiteral("Cannot make the notification socket in %1 its owner's alone: %2").arg(m_directory, problem);
    // Said once, not for every socket and every change of user.
    if (!problem.isEmpty() && problem != m_handOverProblem)
        log().error(problem);
    m_handOverProblem = problem;
}

void NotifyCenter::setAdmittedUser(std::optional<uint> uid)
{
    if (m_admitted == uid)
        return;
    m_admitted = uid;
    for (const auto& channel : std::as_const(m_channels))
        handOver(*channel);
}

void NotifyCenter::received(const QString& name, Channel& channel)
{
    const auto now = std::chrono::steady_clock::now();
    const auto due = channel.lastDispatch + m_dispatchInterval;
    if (channel.later && channel.later->isActive())
        return; // already folded into the coming call
    if (now >= due || channel.lastDispatch == std::chrono::steady_clock::time_point()) {
        channel.lastDispatch = now;
        dispatch(name);
        return;
    }
    if (!channel.later) {
        channel.later = new QTimer;
        channel.later->setSingleShot(true);
        connect(channel.later, &QTimer::timeout, this, [this, name] {
            const auto it = m_channels.constFind(name);
            if (it == m_channels.cend())
                return;
            (*it)->lastDispatch = std::chrono::steady_clock::now();
            dispatch(name);
        });
    }
    channel.later->start(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1));
}

void NotifyCenter::dispatch(const QString& name)
{
    // Handlers may add or remove observers: walk a snapshot and skip the removed ones.
    QList<int> tokens;
    for (auto it = m_observers.cbegin(); it != m_observers.cend(); ++it)
        if (it->name == name)
            tokens << it.key();
    std::sort(tokens.begin(), tokens.end());
    for (int token : tokens) {
        const auto it = m_observers.constFind(token);
        if (it == m_observers.cend() || (it->hadContext && it->context.isNull()))
            continue;
        const auto handler = it->handler;
        handler();
    }
}

} // namespace quelmo
