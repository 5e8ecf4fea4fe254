#pragma once

#include <QColor>
#include <QStringView>

namespace quelmo {

// A colour carried as data ("#2B5E49", "2b5e49", "0x2B5E49"): non-alphanumeric characters are
// trimmed from both ends, the rest must be exactly six user-perceived characters, read as one
// hexadecimal number from its start (an optional 0x, then digits until the first other
// character). Anything else gives opaque black; no error is reported.
QColor colorFromHex(QStringView text);

// The number read from the start of already trimmed text, as the colour parser reads it.
quint64 scanHexPrefix(QStringView text);

} // namespace quelmo
