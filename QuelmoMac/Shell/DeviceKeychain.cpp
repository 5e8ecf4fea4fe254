#include "DeviceKeychain.h"

#include <Keychain.h>

#include <QStringDecoder>

namespace quelmo::DeviceKeychain {

QCoro::Task<std::optional<QString>> read(QString key)
{
    const auto data = co_await Keychain::instance().read(QString::fromLatin1(service), key);
    if (!data)
        co_return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*data);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return text;
}

QCoro::Task<> save(QString value, QString key)
{
    auto& keychain = Keychain::instance();
    co_await keychain.remove(QString::fromLatin1(service), key);
    co_await keychain.save(QString::fromLatin1(service), key, value.toUtf8());
}

QCoro::Task<> remove(QString key)
{
    co_await Keychain::instance().remove(QString::fromLatin1(service), key);
}

} // namespace quelmo::DeviceKeychain
