#include "RequiredDomains.h"

#include <Settings.h>

namespace quelmo {

const QStringList& requiredDomains()
{
    return Settings::current().requiredDomains;
}

bool isRequiredDomain(const QString& domain)
{
    const QString name = domain.toLower();
    for (const QString& required : requiredDomains()) {
        if (name == required)
            return true;
        if (name.size() > required.size() && name.endsWith(required) && name[name.size() - required.size() - 1] == u'.')
            return true;
    }
    return false;
}

} // namespace quelmo
