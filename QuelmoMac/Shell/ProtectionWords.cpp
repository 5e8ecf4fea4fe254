#include "ProtectionWords.h"

namespace quelmo {

QString ProtectionWords::textFor(const QString& protectionStatus)
{
    if (protectionStatus == QLatin1String("protected"))
        return QStringLiteral("Protected");
    if (protectionStatus == QLatin1String("starting"))
        return QStringLiteral("Starting...");
    return QStringLiteral("Unprotected");
}

QString ProtectionWords::colorRoleFor(const QString& protectionStatus)
{
    if (protectionStatus == QLatin1String("protected"))
        return QStringLiteral("accent");
    if (protectionStatus == QLatin1String("starting"))
        return QStringLiteral("textTertiary");
    return QStringLiteral("danger");
}

QString ProtectionWords::reasonFor(const QString& protectionStatus, const QString& notRunningReason)
{
    if (protectionStatus == QLatin1String("protected") || protectionStatus == QLatin1String("starting"))
        return {};
    if (protectionStatus != QLatin1String("notRunning"))
        return QStringLiteral("DNS protection disabled");
    // A reason that is a sentence of its own ("This computer's DNS does not reach Quelmo: ...")
    // is shown as it is; a daemon's short reason completes this one.
    if (notRunningReason.isEmpty())
        return QStringLiteral("DNS protection is not running.");
    if (notRunningReason.front().isUpper())
        return notRunningReason;
    return QStringLiteral("DNS protection is not running: ") + notRunningReason;
}

} // namespace quelmo
