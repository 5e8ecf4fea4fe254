#include "DomainEntry.h"

#include <QUrl>

namespace quelmo {

namespace {

bool isHostName(const QString& name)
{
    if (name.isEmpty() || name.size() > 253)
        return false;
    for (QStringView label : QStringView(name).split(u'.')) {
        if (label.isEmpty() || label.size() > 63)
            return false;
        for (QChar c : label) {
            const bool allowed = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-';
            if (!allowed)
                return false;
        }
    }
    return true;
}

} // namespace

StoredDomain StoredDomain::fromText(const QString& text)
{
    QString domain = text.toLower();
    domain.remove(QStringLiteral("https://"));
    domain.remove(QStringLiteral("http://"));
    while (domain.startsWith(u'/'))
        domain.remove(0, 1);
    while (domain.endsWith(u'/'))
        domain.chop(1);

    // toAce gives nothing for text that cannot be a host name at all.
    const QString ascii = QString::fromLatin1(QUrl::toAce(domain));
    if (!isHostName(ascii))
        return {{}, QStringLiteral("\u201C%1\u201D is not a domain name. Enter one such as example.com.").arg(text)};
    // A rule covers every name below its domain: one label alone ("com") would block a whole
    // top-level domain.
    if (!ascii.contains(u'.'))
        return {{}, QStringLiteral("\u201C%1\u201D is not a full domain name: blocking \u201C%2\u201D alone would block every "
                                   "site whose name ends in .%2. Enter one such as example.com.")
                        .arg(text, ascii)};
    return {ascii, {}};
}

QString faviconAddress(const QString& faviconBaseURL, const QString& domain)
{
    return faviconBaseURL + QStringLiteral("/s2/favicons?domain=") + QString::fromLatin1(QUrl::toPercentEncoding(domain))
        + QStringLiteral("&sz=32");
}

} // namespace quelmo
