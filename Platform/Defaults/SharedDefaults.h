#pragma once

#include <QMap>
#include <QString>

#include <mutex>
#include <optional>

namespace quelmo {

// The settings of the app group "group.com.quelmo.shared": a few text values that the
// application writes and the DNS proxy daemon reads. One property-list file, saved atomically,
// so a reader in another process sees the old file or the new one, never half of it.
//
// The store may be absent (no usable config folder): reads then give none and writes are
// dropped, silently, as callers expect. The file holds the resolver client id: it is written
// readable by its owner only.
class SharedDefaults {
public:
    static constexpr const char* appGroup = "group.com.quelmo.shared";
    static constexpr qint64 maxFileSize = 1 << 20;

    // An absent store.
    SharedDefaults() = default;
    // A store backed by `filePath`; the file need not exist yet.
    explicit SharedDefaults(QString filePath);

    // The application's store: $XDG_CONFIG_HOME/quelmo/group.com.quelmo.shared.plist, opened on
    // first use. Absent when no config folder can be made.
    static SharedDefaults& shared();
    // Where the store of a user with this home folder lives, when XDG_CONFIG_HOME is not set
    // for them (the daemons read the console user's file this way).
    static QString pathInHome(const QString& homeDir);
    static QString pathInConfigDir(const QString& configDir);

    bool isAvailable() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }

    std::optional<QString> string(const QString& key) const;
    // Writing none removes the key.
    void setString(const QString& key, const std::optional<QString>& value);
    void remove(const QString& key) { setString(key, std::nullopt); }

private:
    QString m_path;
    mutable std::mutex m_mutex;
};

// Reads one text value from a property-list file that may belong to another user: symbolic
// links, anything but a regular file and files over `SharedDefaults::maxFileSize` are refused,
// and with an `owner` also a file or folder on its path that is not that user's or root's
// (see readGuardedFile).
std::optional<QString> readPropertyListString(const QString& filePath, const QString& key,
                                              std::optional<uint> owner = std::nullopt);
// Every text value of such a file; none when it is missing, refused or not a dictionary.
std::optional<QMap<QString, QString>> readPropertyListStrings(const QString& filePath,
                                                               std::optional<uint> owner = std::nullopt);

} // namespace quelmo
