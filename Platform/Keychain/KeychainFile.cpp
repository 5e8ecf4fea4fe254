#include "KeychainFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelmo {

namespace {

// One lock for every file store of the process: the items are read, changed and written whole.
QMutex g_fileMutex;

QString itemKey(const QString& service, const QString& account)
{
    return service + QLatin1Char('\n') + account;
}

// The items as a map of "service\naccount" to the secret; a missing file is an empty store.
// A link or other non-regular file is refused; a damaged file reads as nothing, and is started
// afresh when a change is to be written (its items are lost either way).
std::optional<QJsonObject> load(const QString& path, bool forWriting = false)
{
    QFile file(path);
    if (!file.exists())
        return QJsonObject();
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return forWriting ? std::optional<QJsonObject>(QJsonObject()) : std::nullopt;
    return document.object().value(QStringLiteral("items")).toObject();
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

// The store's folder, made private to its owner.
bool makeFolder(const QString& path)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
    return true;
}

// Other processes of the user (a second instance, a helper) change the same file: each change
// reads, edits and writes the whole store under an exclusive lock on a file beside it, so no
// change overwrites another's. Reads need no lock, as every write replaces the file at once.
class ChangeLock {
public:
    explicit ChangeLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ChangeLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Written to a new 0600 file of its own beside the store, then renamed over it: the secret is
// never readable by others, not even for a moment, and a crash leaves the old store whole.
bool store(const QString& path, const QJsonObject& items)
{
    const QByteArray data = QJsonDocument(QJsonObject{{QStringLiteral("items"), items}}).toJson();
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, data) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// Reads the items under the change lock, lets `edit` change them and writes them back when it
// did (`edit` says whether it did). The caller holds g_fileMutex.
template <typename Edit>
bool changeItems(const QString& path, Edit edit)
{
    const ChangeLock change(path);
    if (!change.isHeld())
        return false;
    auto items = load(path, true);
    if (!items)
        return false;
    if (!edit(*items))
        return true;
    return store(path, *items);
}

} // namespace

KeychainFile::KeychainFile(QString path)
    : m_path(std::move(path))
{
}

QString KeychainFile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/quelmo/keychain.json");
}

std::optional<QByteArray> KeychainFile::read(const QString& service, const QString& account) const
{
    QMutexLocker lock(&g_fileMutex);
    const auto items = load(m_path);
    if (!items)
        return std::nullopt;
    const QJsonValue value = items->value(itemKey(service, account));
    if (!value.isString())
        return std::nullopt;
    return QByteArray::fromBase64(value.toString().toLatin1());
}

bool KeychainFile::save(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&g_fileMutex);
    if (!makeFolder(m_path))
        return false;
    return changeItems(m_path, [&](QJsonObject& items) {
        items.insert(itemKey(service, account), QString::fromLatin1(secret.toBase64()));
        return true;
    });
}

bool KeychainFile::remove(const QString& service, const QString& account)
{
    QMutexLocker lock(&g_fileMutex);
    if (!QFile::exists(m_path))
        return true;
    return changeItems(m_path, [&](QJsonObject& items) {
        const QString key = itemKey(service, account);
        if (!items.contains(key))
            return false;
        items.remove(key);
        return true;
    });
}

} // namespace quelmo
