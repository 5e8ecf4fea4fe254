#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <optional>

namespace quelmo {

// The text rules of the settings screen's account and device rows.

// What a device's `platform` is called: "iPhone" for "ios", "Computer" for "macos" (the desktop
// application's own platform value), "Unknown" without one, and any other text as it is.
QString platformLabel(const std::optional<QString>& platform);

// How long ago a device was last seen, at `now`: "Offline" without a time, "Just now" under two
// minutes (a time in the future too), then whole minutes, hours or days followed by "m ago",
// "h ago" or "d ago".
QString lastSeenText(const std::optional<QDateTime>& lastSeen, const QDateTime& now);

// The account avatar's initials: the first characters of the first two words (split at spaces),
// else the first two characters of the name as typed; upper case. Characters are what a reader
// sees as one (an accented letter or an emoji stays whole).
QString initials(const QString& displayName);

// The address of a domain's favicon at the favicon service: "<base>/s2/favicons?domain=<domain>&sz=32".
QString faviconURL(const QString& serviceBase, const QString& domain);

// The safe-search engines as the engine chips take them: [{id, name, domain, faviconUrl}] in
// display order.
QVariantList safeSearchEngineEntries(const QString& faviconServiceBase);

} // namespace quelmo
