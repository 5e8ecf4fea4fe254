#include "ContentFilterConfig.h"

namespace quelmo {

QString ContentFilterConfig::apply(const QMap<QString, QString>& values)
{
    Settings settings = Settings::defaults();
    const auto result = settings.apply(values);
    if (!result.error.isEmpty())
        return result.error;
    for (auto it = result.unknown.cbegin(); it != result.unknown.cend(); ++it) {
        const QString& key = it.key();
        const QString& value = it.value();
        if (key == QLatin1String("systemConfigDir")) {
            systemConfigDir = value;
        } else if (key == QLatin1String("providerStateDir")) {
            providerStateDir = value;
        } else if (key == QLatin1String("queueNumber")) {
            bool ok = false;
            const uint number = value.toUInt(&ok);
            if (!ok || number > 65535)
                return QStringLiteral("queueNumber: not a queue number (0 to 65535): %1").arg(value);
            netfilter.queueNumber = quint16(number);
        } else if (key == QLatin1String("queueLength")) {
            bool ok = false;
            const uint length = value.toUInt(&ok);
            if (!ok || length == 0 || length > 65536)
                return QStringLiteral("queueLength: not a queue length (1 to 65536): %1").arg(value);
            netfilter.queueLength = quint32(length);
        } else if (key == QLatin1String("checkInterval")) {
            bool ok = false;
            const uint seconds = value.toUInt(&ok);
            if (!ok || seconds == 0 || seconds > 86400)
                return QStringLiteral("checkInterval: not a number of seconds (1 to 86400): %1").arg(value);
            checkInterval = std::chrono::seconds(seconds);
        } else if (key == QLatin1String("allowMark")) {
            bool ok = false;
            const uint bit = value.toUInt(&ok, 0);
            if (!ok || bit == 0 || (bit & (bit - 1)) != 0)
                return QStringLiteral("%1: not a single mark bit (such as 0x2000000): %2").arg(key, value);
            netfilter.allowMark = bit;
        } else if (key == QLatin1String("rejectMark")) {
            // Refusals no longer travel as a mark; files written for earlier versions still load.
        } else if (key == QLatin1String("stateDir")) {
            stateDir = value;
        } else if (key == QLatin1String("exemptCgroup")) {
            if (!value.isEmpty() && (!value.startsWith(QLatin1Char('/')) || !isPlainArgument(value)))
                return QStringLiteral("exemptCgroup: not a cgroup path (/…, without blanks, quotes or backslashes): %1").arg(value);
            netfilter.exemptCgroup = value;
        } else {
            return QStringLiteral("unknown key: %1").arg(key);
        }
    }
    return {};
}

ContentFilterConfig ContentFilterConfig::load(const QString& path, QString* error)
{
    return ConfigFile::load<ContentFilterConfig>(path, error);
}

QString ContentFilterConfig::helpText()
{
    return QStringLiteral(
               "Usage: quelmo-contentfilter [--config FILE] [--release-chains]\n"
               "\n"
               "Drops new outbound HTTPS connections to public DNS-over-HTTPS servers while the content\n"
               "filter configuration is enabled. Needs root or CAP_NET_ADMIN: it installs the iptables and\n"
               "ip6tables chains %1 and %7\n"
               "in the security table, which send new outbound TCP connections to port 443 to a netfilter\n"
               "queue after every rule of the filter table, and removes them when it stops.\n"
               "\n"
               "  --release-chains  remove those chains if they are there and exit\n"
               "\n"
               "FILE holds key=value lines; every key is optional:\n"
               "  systemConfigDir   folder of the system configurations (contentfilter.json; default, as root:\n"
               "                    the console user's ~/.config/quelmo/system, else the last protected user's)\n"
               "  stateDir          where root remembers the last protected user (default /var/lib/quelmo)\n"
               "  queueNumber       netfilter queue to read (default %2)\n"
               "  queueLength       connections that may wait for a verdict; past that, and whenever the\n"
               "                    filter stops reading, the kernel lets new ones pass (default %4)\n"
               "  checkInterval     seconds between checks of the chains; what someone changed is put back\n"
               "                    (default %5). Where iptables writes nftables, every change of the\n"
               "                    ruleset the kernel announces is checked at once as well; with legacy\n"
               "                    iptables, every change of a security table, looked at each second\n"
               "  providerStateDir  folder of the state file the application reads and of the lock that\n"
               "                    keeps a second copy from running (default /run/quelmo)\n"
               "  exemptCgroup      cgroup whose connections pass unfiltered: the DNS proxy's own\n"
               "                    (default %3; empty: none)\n"
               "  allowMark         the packet mark bit that sends an allowed connection on through the rest\n"
               "                    of the security table's OUTPUT, where other tools' rules still apply; it\n"
               "                    is taken off again there (default 0x%6). A connection that carries it\n"
               "                    already passes unchecked: change it when another tool uses that bit\n"
               "  rejectMark        no longer used; accepted and ignored\n")
        .arg(NetfilterOptions().chain)
        .arg(NetfilterOptions().queueNumber)
        .arg(NetfilterOptions().exemptCgroup)
        .arg(NetfilterOptions().queueLength)
        .arg(std::chrono::duration_cast<std::chrono::seconds>(ContentFilterConfig().checkInterval).count())
        .arg(NetfilterOptions().allowMark, 0, 16)
        .arg(NetfilterOptions().passChain());
}

} // namespace quelmo
