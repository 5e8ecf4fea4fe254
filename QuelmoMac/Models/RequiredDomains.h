#pragma once

#include <QString>
#include <QStringList>

namespace quelmo {

// The ten domains the system itself needs, from the build settings; no rule may block them.
const QStringList& requiredDomains();

// True when `domain`, lower-cased and otherwise taken as given, is a required domain or a name
// below one. No trimming: a trailing dot, blanks or a scheme make it another text.
bool isRequiredDomain(const QString& domain);

} // namespace quelmo
