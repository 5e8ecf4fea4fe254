/*
 * Keeps the two system configurations as small JSON files in one directory and tells when either
 * changes on disk. Reads go through the guarded reader, limited to maxFileSize and, when an owner
 * was given, to files of that owner. Writes replace the file in one step. Changes are found by
 * comparing each file's lstat signature with the last one seen, whenever the folder watcher fires
 * or this store saves or removes. The coroutine calls do their work at once, through the
 * synchronous calls.
 */
#include "SystemConfigStore.h"

#include "FileGuard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <sys/stat.h>

namespace quelmo {

namespace {

// The JSON keys, shared by encode and decode so that a written file reads back the same.
constexpr auto kEnabled = "enabled";
constexpr auto kProviderBundleIdentifier = "providerBundleIdentifier";
constexpr auto kServerAddress = "serverAddress";
constexpr auto kFilterSockets = "filterSockets";
constexpr auto kFilterPackets = "filterPackets";
constexpr auto kLocalizedDescription = "localizedDescription";

// The kinds watched; indexOf gives DNSProxy slot 0 and any other kind slot 1 of m_signatures.
constexpr SystemConfigKind kAllKinds[] = {SystemConfigKind::DNSProxy, SystemConfigKind::ContentFilter};

int indexOf(SystemConfigKind kind) { return kind == SystemConfigKind::DNSProxy ? 0 : 1; }

// The nearest folder that exists: a daemon may start before the app has ever saved, and must not
// create folders in the user's home itself.
QString nearestExisting(QString path)
{
    // Walks up one parent at a time: with only /home/u existing, /home/u/.config/quelmo/system
    // gives /home/u. A root is its own parent, so a path with no existing folder at all gives
    // none.
    while (!path.isEmpty() && !QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).absolutePath();
        if (parent == path)
            return {};
        path = parent;
    }
    return path;
}

} // namespace

// The first signatures are taken before any watching, so files present at construction raise no
// `changed`.
SystemConfigStore::SystemConfigStore(QString directory, QObject* parent)
    : QObject(parent), m_directory(QDir::cleanPath(QDir(directory).absolutePath())), m_watcher(new QFileSystemWatcher(this))
{
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &SystemConfigStore::checkForChanges);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &SystemConfigStore::checkForChanges);
    for (SystemConfigKind kind : kAllKinds)
        m_signatures[indexOf(kind)] = signatureOf(kind);
    rearmWatcher();
}

SystemConfigStore::SystemConfigStore(QString directory, uint owner, QObject* parent) : SystemConfigStore(std::move(directory), parent)
{
    // The owner only matters to reads, where loadNow passes it to the guarded reader.
    m_owner = owner;
}

SystemConfigStore::~SystemConfigStore() = default;

QString SystemConfigStore::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quelmo/system");
}

QString SystemConfigStore::directoryForHome(const QString& home)
{
    return home + QStringLiteral("/.config/quelmo/system");
}

QString SystemConfigStore::fileName(SystemConfigKind kind)
{
    return kind == SystemConfigKind::DNSProxy ? QStringLiteral("dnsproxy.json") : QStringLiteral("contentfilter.json");
}

QString SystemConfigStore::filePath(SystemConfigKind kind) const
{
    return m_directory + QLatin1Char('/') + fileName(kind);
}

// Every key is written except an empty description, which decode then leaves at its default.
QByteArray SystemConfigStore::encode(const SystemConfiguration& c)
{
    QJsonObject o;
    o.insert(QLatin1String(kEnabled), c.enabled);
    o.insert(QLatin1String(kProviderBundleIdentifier), c.providerBundleIdentifier);
    o.insert(QLatin1String(kServerAddress), c.serverAddress);
    o.insert(QLatin1String(kFilterSockets), c.filterSockets);
    o.insert(QLatin1String(kFilterPackets), c.filterPackets);
    if (!c.localizedDescription.isEmpty())
        o.insert(QLatin1String(kLocalizedDescription), c.localizedDescription);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

SystemConfigStore::LoadResult SystemConfigStore::decode(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return {std::nullopt, QStringLiteral("not valid JSON (%1)").arg(parseError.errorString())};
    if (!doc.isObject())
        return {std::nullopt, QStringLiteral("not a JSON object")};
    const QJsonObject o = doc.object();

    SystemConfiguration c;
    QString error;
    // Absent or null keys keep their defaults; a mistyped one fails the whole configuration.
    auto read = [&](const char* key, auto& into) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull() || !error.isEmpty())
            return;
        // The expected JSON type follows the type of the field: booleans for bool fields, strings
        // for all others.
        constexpr bool isBool = std::is_same_v<std::remove_reference_t<decltype(into)>, bool>;
        if (isBool ? !v.isBool() : !v.isString())
            error = QStringLiteral("\"%1\" is not a %2").arg(QLatin1String(key), isBool ? QStringLiteral("boolean") : QStringLiteral("string"));
        else if constexpr (isBool)
            into = v.toBool();
        else
            into = v.toString();
    };
    read(kEnabled, c.enabled);
    read(kProviderBundleIdentifier, c.providerBundleIdentifier);
    read(kServerAddress, c.serverAddress);
    read(kFilterSockets, c.filterSockets);
    read(kFilterPackets, c.filterPackets);
    read(kLocalizedDescription, c.localizedDescription);
    if (!error.isEmpty())
        return {std::nullopt, error};
    return {c, {}};
}

SystemConfigStore::LoadResult SystemConfigStore::loadNow(SystemConfigKind kind) const
{
    return loadFile(filePath(kind), m_owner);
}

SystemConfigStore::LoadResult SystemConfigStore::loadFile(const QString& path, std::optional<uint> owner)
{
    const GuardedRead read = readGuardedFile(path, maxFileSize, owner);
    // A missing file is no error: the result carries neither a configuration nor an error, unlike
    // an unreadable or malformed one.
    if (read.missing)
        return {};
    if (!read.error.isEmpty())
        return {std::nullopt, QStringLiteral("Cannot read %1: %2").arg(path, read.error)};
    LoadResult result = decode(read.data);
    if (!result.error.isEmpty())
        result.error = QStringLiteral("Cannot read %1: %2").arg(path, result.error);
    return result;
}

QString SystemConfigStore::saveNow(SystemConfigKind kind, const SystemConfiguration& configuration)
{
    if (!QDir().mkpath(m_directory))
        return QStringLiteral("Cannot create %1").arg(m_directory);
    // QSaveFile writes a temporary file and renames it over the old one at commit, so a reader
    // sees either the old content or the new, whole.
    QSaveFile file(filePath(kind));
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString());
    // Readable by the daemons, which may run as another user.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    file.write(encode(configuration));
    if (!file.commit())
        return QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString());
    // Tells of its own write at once, without waiting for the watcher.
    checkForChanges();
    return {};
}

QString SystemConfigStore::removeNow(SystemConfigKind kind)
{
    QFile file(filePath(kind));
    // A dangling symlink is not "existing" to QFileInfo, yet it is still removed.
    if (!QFileInfo(file.fileName()).exists() && !QFileInfo(file.fileName()).isSymLink())
        return {};
    if (!file.remove())
        return QStringLiteral("Cannot remove %1: %2").arg(file.fileName(), file.errorString());
    checkForChanges();
    return {};
}

QCoro::Task<SystemConfigStore::LoadResult> SystemConfigStore::load(SystemConfigKind kind)
{
    // Runs synchronously inside the coroutine; the task is ready with loadNow's result.
    co_return loadNow(kind);
}

QCoro::Task<QString> SystemConfigStore::save(SystemConfigKind kind, SystemConfiguration configuration)
{
    co_return saveNow(kind, configuration);
}

QCoro::Task<QString> SystemConfigStore::remove(SystemConfigKind kind)
{
    co_return removeNow(kind);
}

SystemConfigStore::Signature SystemConfigStore::signatureOf(SystemConfigKind kind) const
{
    struct stat st {};
    // lstat judges a symlink by the link itself, not its target. Any failure gives the default
    // signature, the same for every absent file, so a file that stays missing never counts as
    // changed.
    if (::lstat(QFile::encodeName(filePath(kind)).constData(), &st) != 0)
        return {};
    // Times are taken in nanoseconds (seconds times 10^9 plus nanoseconds), so two writes within
    // the same second still differ.
    return {true, quint64(st.st_ino), qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// Watches the folder and the files in it (files for changes made in place), or, while the folder
// is absent, its nearest existing ancestor, so that its creation is noticed. Only the difference
// from what is already watched is removed or added.
void SystemConfigStore::rearmWatcher()
{
    QStringList wanted;
    if (QFileInfo(m_directory).isDir()) {
        wanted << m_directory;
        for (SystemConfigKind kind : kAllKinds)
            if (QFileInfo::exists(filePath(kind)))
                wanted << filePath(kind);
    } else if (const QString ancestor = nearestExisting(m_directory); !ancestor.isEmpty()) {
        wanted << ancestor;
    }
    const QStringList watched = m_watcher->directories() + m_watcher->files();
    auto missingFrom = [](const QStringList& from, const QStringList& in) {
        QStringList out;
        for (const QString& path : from)
            if (!in.contains(path))
                out << path;
        return out;
    };
    if (const QStringList stale = missingFrom(watched, wanted); !stale.isEmpty())
        m_watcher->removePaths(stale);
    if (const QStringList added = missingFrom(wanted, watched); !added.isEmpty())
        m_watcher->addPaths(added);
}

void SystemConfigStore::checkForChanges()
{
    // Rearms first, because the event may be the folder appearing or a file being created, which
    // the next event must cover.
    rearmWatcher();
    for (SystemConfigKind kind : kAllKinds) {
        const Signature now = signatureOf(kind);
        Signature& last = m_signatures[indexOf(kind)];
        // A watcher event that touched neither file emits nothing; each kind whose signature moved
        // emits once.
        if (now == last)
            continue;
        last = now;
        emit changed(kind);
    }
}

} // namespace quelmo
