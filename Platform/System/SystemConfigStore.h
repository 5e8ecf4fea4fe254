#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class QFileSystemWatcher;

namespace quelmo {

// The two system configurations the app writes and the daemons obey.
enum class SystemConfigKind { DNSProxy, ContentFilter };

struct SystemConfiguration {
    bool enabled = false;
    QString providerBundleIdentifier;   // DNS proxy: "com.quelmo.mac.dnsproxy"
    QString serverAddress;              // DNS proxy: "quelmo DNS Protection"
    bool filterSockets = false;         // content filter
    bool filterPackets = false;         // content filter
    QString localizedDescription;       // optional

    bool operator==(const SystemConfiguration&) const = default;
};

// One JSON file per configuration ("dnsproxy.json", "contentfilter.json") in a folder of the
// console user's config dir. The app saves, the daemons load and follow `changed`. Saves replace
// the file atomically, so the folder is watched rather than the files.
class SystemConfigStore : public QObject {
    Q_OBJECT
public:
    // Largest file accepted: the daemons read a file the user owns.
    static constexpr qint64 maxFileSize = 64 * 1024;

    explicit SystemConfigStore(QString directory, QObject* parent = nullptr);
    // A store in another user's folder, read by a root daemon: the files and every folder on
    // their path must be that user's (or root's), with no link on the way (see readGuardedFile).
    SystemConfigStore(QString directory, uint owner, QObject* parent = nullptr);
    ~SystemConfigStore() override;

    static QString defaultDirectory();                    // $XDG_CONFIG_HOME/quelmo/system
    static QString directoryForHome(const QString& home); // <home>/.config/quelmo/system
    static QString fileName(SystemConfigKind kind);       // "dnsproxy.json" / "contentfilter.json"

    const QString& directory() const { return m_directory; }
    QString filePath(SystemConfigKind kind) const;

    // configuration absent and error empty = nothing stored; error set = unreadable (says why).
    struct LoadResult {
        std::optional<SystemConfiguration> configuration;
        QString error;
    };
    QCoro::Task<LoadResult> load(SystemConfigKind kind);
    QCoro::Task<QString> save(SystemConfigKind kind, SystemConfiguration configuration); // "" = ok
    QCoro::Task<QString> remove(SystemConfigKind kind);                                  // "" = ok

    // Synchronous forms of the above, for callers outside coroutines.
    LoadResult loadNow(SystemConfigKind kind) const;
    // What loadNow reads, from any thread: it touches no store.
    static LoadResult loadFile(const QString& path, std::optional<uint> owner);
    const std::optional<uint>& owner() const { return m_owner; }
    QString saveNow(SystemConfigKind kind, const SystemConfiguration& configuration);
    QString removeNow(SystemConfigKind kind);

    static QByteArray encode(const SystemConfiguration& configuration);
    // Throws nothing: a malformed document gives an error text.
    static LoadResult decode(const QByteArray& json);

signals:
    // The file was written, replaced or removed, by this store or by anyone else.
    void changed(quelmo::SystemConfigKind kind);

private:
    struct Signature {
        bool exists = false;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        bool operator==(const Signature&) const = default;
    };
    Signature signatureOf(SystemConfigKind kind) const;
    void rearmWatcher();
    void checkForChanges();

    QString m_directory;
    std::optional<uint> m_owner;
    QFileSystemWatcher* m_watcher = nullptr;
    Signature m_signatures[2];
};

} // namespace quelmo

Q_DECLARE_METATYPE(quelmo::SystemConfigKind)
