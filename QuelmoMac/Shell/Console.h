#pragma once

#include <Logger.h>

namespace quelmo {

// The application's console lines ("[DNSProxyManager] Failed to enable: …"), tagged with the
// type or operation inside the text itself.
inline const Logger& console()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac"), QStringLiteral("console"));
    return logger;
}

} // namespace quelmo
