#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace quelmo {

// How people are named and abbreviated across the screens. Characters are user-perceived ones
// (a letter with its combining marks, an emoji); upper-casing is Unicode's, not the locale's.

// The name of a person from their row: the display name when present (also an empty one),
// else the e-mail, else "Partner".
QString personName(const std::optional<QString>& displayName, const std::optional<QString>& email);

// Two initials: the name split at blanks (U+0020 only) with empty pieces dropped; two or more
// pieces give the first character of the first two, otherwise the first two characters of the
// whole name, leading blanks included. Upper-cased.
QString personInitials(QStringView name);

// The text before the first blank: the whole name without one, empty when it starts with one.
QString shortName(QStringView name);

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(QStringView text, qsizetype count);
// How many user-perceived characters `text` holds.
qsizetype characterCount(QStringView text);

} // namespace quelmo
