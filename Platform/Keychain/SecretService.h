#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace quelmo {

// Generic-password items in the desktop's Secret Service (org.freedesktop.secrets), keyed by
// the attributes "service" and "account". Locked items and collections are unlocked through
// the service's own prompt.
class SecretService {
public:
    // A session bus exists and the service runs on it or can be started by it.
    static bool isReachable();

    struct ReadResult {
        bool ok = false;                    // false: the service could not answer
        std::optional<QByteArray> secret;   // none: no such item
    };
    static QCoro::Task<ReadResult> read(QString service, QString account);
    static QCoro::Task<bool> save(QString service, QString account, QByteArray secret);
    static QCoro::Task<bool> remove(QString service, QString account);
};

} // namespace quelmo
