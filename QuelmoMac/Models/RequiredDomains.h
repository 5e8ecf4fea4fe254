#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quelmo {

// The ten domains the system itself needs, from the build settings; no rule may block them.
const QStringList& requiredDomains();

// True when `domain`, lower-cased and otherwise taken as given, is a required domain or a name
// below one. No trimming: a trailing dot, blanks or a scheme make it another text.
bool isRequiredDomain(const QString& domain);

// The names a blocking rule must leave reachable: the required domains, then the host names of
// the backend and of the filtering resolver (an address given as a number is no name).
QStringList reachableHosts();

// A rule for `domain` (lower-cased, as it would be stored) blocks that name and every name
// below it. The first of `hosts` that lies below it, if any: a rule for a parent of the
// backend's host would cut the application off as surely as one for the host itself.
std::optional<QString> requiredHostBelow(const QString& domain, const QStringList& hosts = reachableHosts());

} // namespace quelmo
