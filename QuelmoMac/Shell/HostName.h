#pragma once

#include <QString>

namespace quelmo {

// The name people know this machine by; empty when the system gives none.
QString localHostName();

// The name this machine's `devices` row gets: the host name, or "Linux computer" when the
// system gives none.
QString deviceNameFor(const QString& hostName);

} // namespace quelmo
