#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace quelmo {

// Generic-password items by (service, account). Secret Service over D-Bus when reachable, else
// a 0600 file under $XDG_DATA_HOME/quelmo/. Never logs values. Safe to use from any thread.
class Keychain {
public:
    static Keychain& instance();

    QCoro::Task<std::optional<QByteArray>> read(QString service, QString account);
    QCoro::Task<bool> save(QString service, QString account, QByteArray secret); // replaces
    QCoro::Task<bool> remove(QString service, QString account);

    // Whether the Secret Service holds the items (checked once, at first use).
    bool usesSecretService();

private:
    Keychain() = default;
};

} // namespace quelmo
