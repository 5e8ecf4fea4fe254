#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quelmo {

// The keychain's fallback store: one JSON file readable by its owner alone, replaced atomically
// on every change. Safe from several threads and several processes at once.
class KeychainFile {
public:
    explicit KeychainFile(QString path);

    // $XDG_DATA_HOME/quelmo/keychain.json
    static QString defaultPath();

    std::optional<QByteArray> read(const QString& service, const QString& account) const;
    bool save(const QString& service, const QString& account, const QByteArray& secret);
    bool remove(const QString& service, const QString& account);

    const QString& path() const { return m_path; }

private:
    QString m_path;
};

} // namespace quelmo
