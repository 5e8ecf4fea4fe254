#include "DemoFavicons.h"

#include <Settings.h>

namespace quelmo {

QUrl DemoFavicons::url(const QString& host) const
{
    return url(Settings::current().faviconBaseURL, host);
}

QUrl DemoFavicons::url(const QString& serviceBase, const QString& host)
{
    QString base = serviceBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl address(base + QStringLiteral("/s2/favicons?domain=") + host + QStringLiteral("&sz=32"), QUrl::StrictMode);
    return address.isValid() ? address : QUrl();
}

} // namespace quelmo
