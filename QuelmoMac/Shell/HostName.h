#pragma once

#include <QString>

namespace quelmo {

// The name people know this machine by; empty when the system gives none.
QString localHostName();

} // namespace quelmo
