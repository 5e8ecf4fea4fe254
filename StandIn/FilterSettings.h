#pragma once

#include "Json.h"

#include <QStringList>

#include <optional>

namespace quelmo::standin {

class DohResolver;

// Test names inside the local zone that the filters know: they resolve like any local name
// until the device's adult-content filter or safe browsing refuses them (and every name below).
const QStringList& adultTestNames();
const QStringList& unsafeTestNames();

// The names one engine's safe search covers, and the safe host they are rewritten to.
struct SafeSearchHosts {
    const char* engine; // the engine's key in "safe_search"
    QStringList hosts;
    QString safeHost;   // inside the local zone
};
const QList<SafeSearchHosts>& safeSearchHosts();

// What a device's pushed filter settings ("filter_config" as the app sends it) make of one
// wire-format query: refused test names are answered as blocked, an engine's host names under
// enforced safe search as a CNAME to its safe host with that host's local address. Nothing when
// the settings leave the query alone, or when `blockedNames` (the blocklist) already covers the
// name, which then wins.
std::optional<QByteArray> filteredAnswer(const DohResolver& resolver, const QByteArray& message,
                                         const Json& filterConfig, const QStringList& blockedNames);

} // namespace quelmo::standin
