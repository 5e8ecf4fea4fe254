#pragma once

#include <QString>

namespace quelmo {

// What a typed domain becomes before it is stored: lower-cased, every "https://" and "http://"
// taken out and "/" stripped from both ends, then an internationalised name in its ASCII form.
// Only a host name of two labels or more passes (letters, digits and hyphens with dots between,
// within the DNS length limits): the text reaches the resolver's rules and a URL, so nothing else
// may, and a single label would block a whole top-level domain.
struct StoredDomain {
    QString domain; // empty when refused
    QString error;  // why, for the add sheet

    static StoredDomain fromText(const QString& text);
};

// The favicon service's picture of `domain`: {base}/s2/favicons?domain=<domain, percent-encoded>&sz=32.
QString faviconAddress(const QString& faviconBaseURL, const QString& domain);

} // namespace quelmo
