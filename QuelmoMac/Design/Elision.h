#pragma once

#include <QString>

class QFontMetricsF;

namespace quelmo {

// The part of a host name that names the site, after the public suffix list: "example.co.uk" of
// "www.example.co.uk", "example.com" of "a.b.example.com". Empty when the text is not a host name
// below a public suffix (a service's name, a bare suffix, text with spaces).
QString registrableEnd(const QString& text);

// One line of `text` that fits in `width`: unchanged when it fits, else shortened in the middle
// with "…". A host name keeps its registrable end whole ("averyveryl…example.co.uk") while that
// end fits; anything else keeps as much of its start as of its end.
QString elideMiddle(const QString& text, const QFontMetricsF& metrics, qreal width);

} // namespace quelmo
