#include "Keychain.h"

#include "KeychainFile.h"
#include "SecretService.h"

#include <mutex>

namespace quelmo {

// Items live in the Secret Service when it is reachable; the file holds them otherwise. A read
// looks in both (an item saved while the service was away stays readable), a save into the
// service drops any copy from the file, and a removal clears both.

Keychain& Keychain::instance()
{
    static Keychain keychain;
    return keychain;
}

bool Keychain::usesSecretService()
{
    static std::once_flag once;
    static bool reachable = false;
    std::call_once(once, [] { reachable = SecretService::isReachable(); });
    return reachable;
}

QCoro::Task<std::optional<QByteArray>> Keychain::read(QString service, QString account)
{
    if (usesSecretService()) {
        const SecretService::ReadResult result = co_await SecretService::read(service, account);
        if (result.secret)
            co_return result.secret;
    }
    co_return KeychainFile(KeychainFile::defaultPath()).read(service, account);
}

QCoro::Task<bool> Keychain::save(QString service, QString account, QByteArray secret)
{
    KeychainFile file(KeychainFile::defaultPath());
    if (usesSecretService() && co_await SecretService::save(service, account, secret)) {
        file.remove(service, account);
        co_return true;
    }
    co_return file.save(service, account, secret);
}

QCoro::Task<bool> Keychain::remove(QString service, QString account)
{
    bool removed = true;
    if (usesSecretService())
        removed = co_await SecretService::remove(service, account);
    co_return KeychainFile(KeychainFile::defaultPath()).remove(service, account) && removed;
}

} // namespace quelmo
