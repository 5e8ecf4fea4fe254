#include "RequiredDomains.h"

#include <Settings.h>

#include <QHostAddress>
#include <QUrl>

namespace quelmo {

namespace {

// `name` is `parent` or lies below it.
bool isAtOrBelow(const QString& name, const QString& parent)
{
    if (name == parent)
        return true;
    return name.size() > parent.size() && name.endsWith(parent) && name[name.size() - parent.size() - 1] == u'.';
}

} // namespace

const QStringList& requiredDomains()
{
    return Settings::current().requiredDomains;
}

bool isRequiredDomain(const QString& domain)
{
    const QString name = domain.toLower();
    for (const QString& required : requiredDomains()) {
        if (isAtOrBelow(name, required))
            return true;
    }
    return false;
}

QStringList reachableHosts()
{
    const Settings& settings = Settings::current();
    QStringList hosts = settings.requiredDomains;
    for (const QString& address : {settings.backendURL, settings.filteringResolverBaseURL}) {
        const QString host = QUrl(address).host().toLower();
        if (!host.isEmpty() && QHostAddress(host).isNull() && !hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

std::optional<QString> requiredHostBelow(const QString& domain, const QStringList& hosts)
{
    const QString name = domain.toLower();
    if (name.isEmpty())
        return std::nullopt;
    for (const QString& host : hosts) {
        if (isAtOrBelow(host, name))
            return host;
    }
    return std::nullopt;
}

} // namespace quelmo
