#pragma once

#include "NetfilterRules.h"

#include <Settings.h>

#include <QMap>
#include <QString>

#include <chrono>

namespace quelmo {

// What the daemon runs with: its own keys from the file given with `--config`. The build
// settings' keys are accepted too (and checked), so one file can serve both daemons.
struct ContentFilterConfig {
    QString systemConfigDir;   // empty: the console user's system configuration folder
    QString providerStateDir;  // empty: defaultProviderStateDirectory()
    QString stateDir = QStringLiteral("/var/lib/quelmo");   // root's memory of the protected user
    NetfilterOptions netfilter;
    // How often the running filter reads its rules back and puts back what someone removed.
    std::chrono::milliseconds checkInterval = std::chrono::minutes(1);

    // Reads `key=value` lines; the error names the file and the bad key.
    static ContentFilterConfig load(const QString& path, QString* error);
    QString apply(const QMap<QString, QString>& values);

    static QString helpText();
};

} // namespace quelmo
