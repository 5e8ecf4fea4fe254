#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quelmo {

// The keychain item that keeps this machine's `devices` row id, so a lost app-group store can
// still find this very machine's row again. Every failure is swallowed: a read gives nothing,
// save and remove give no sign.
namespace DeviceKeychain {

inline constexpr const char* service = "com.quelmo.device";

// The item's text, or nothing when it is missing, unreadable or not valid UTF-8.
QCoro::Task<std::optional<QString>> read(QString key);
// Deletes, then adds: a failed add leaves no item rather than an older value.
QCoro::Task<> save(QString value, QString key);
QCoro::Task<> remove(QString key);

} // namespace DeviceKeychain
} // namespace quelmo
