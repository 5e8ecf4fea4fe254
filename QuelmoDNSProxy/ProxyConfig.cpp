#include "ProxyConfig.h"

namespace quelmo {

std::optional<ListenAddress> parseListenAddress(const QString& text, bool anyPort)
{
    QString host = text.trimmed();
    QString port;
    if (host.startsWith(u'[')) {
        const qsizetype close = host.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        const QString rest = host.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            port = rest.mid(1);
        }
        host = host.mid(1, close - 1);
    } else if (host.count(u':') == 1) {
        port = host.section(u':', 1);
        host = host.section(u':', 0, 0);
    }
    ListenAddress listen;
    if (!listen.address.setAddress(host))
        return std::nullopt;
    if (!port.isNull()) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        if (!ok || value < (anyPort ? 0 : 1) || value > 65535)
            return std::nullopt;
        listen.port = quint16(value);
    }
    return listen;
}

QString DNSProxyConfig::apply(const QMap<QString, QString>& values)
{
    const auto result = settings.apply(values);
    if (!result.error.isEmpty())
        return result.error;
    for (const QString& server : std::as_const(settings.bootstrapServers)) {
        if (!parseListenAddress(server))
            return QStringLiteral("bootstrapServers: not an address or address:port: %1").arg(server);
    }
    for (auto it = result.unknown.cbegin(); it != result.unknown.cend(); ++it) {
        const QString& key = it.key();
        const QString& value = it.value();
        if (key == QLatin1String("listen")) {
            const auto parsed = parseListenAddress(value);
            if (!parsed)
                return QStringLiteral("listen: not an address and port: %1").arg(value);
            if (!parsed->address.scopeId().isEmpty())
                return QStringLiteral("listen: an address with a scope (%link) cannot be used: %1").arg(value);
            // Its socket takes only what arrived through loopback (UdpFlow): an address of the
            // network's, or every address, would bind and say it serves while every datagram of
            // the network's is dropped.
            if (!parsed->address.isLoopback())
                return QStringLiteral("listen: the proxy answers this machine alone; use a loopback address (127.0.0.0/8 or ::1): %1").arg(value);
            listen = *parsed;
        } else if (key == QLatin1String("sharedDefaultsFile")) {
            sharedDefaultsFile = value;
        } else if (key == QLatin1String("systemConfigDir")) {
            systemConfigDir = value;
        } else if (key == QLatin1String("caFile")) {
            caFile = value;
        } else if (key == QLatin1String("flushTool")) {
            flushTool = value;
        } else if (key == QLatin1String("providerStateDir")) {
            providerStateDir = value;
        } else if (key == QLatin1String("captureDns")) {
            const QString flag = value.trimmed().toLower();
            if (flag == QLatin1String("yes") || flag == QLatin1String("true") || flag == QLatin1String("1"))
                capture = true;
            else if (flag == QLatin1String("no") || flag == QLatin1String("false") || flag == QLatin1String("0"))
                capture = false;
            else
                return QStringLiteral("captureDns: not yes or no: %1").arg(value);
        } else if (key == QLatin1String("listen6")) {
            if (value.trimmed() == QLatin1String("none")) {
                listen6.reset();
                continue;
            }
            const auto parsed = parseListenAddress(value, true);
            if (!parsed || parsed->address.protocol() != QAbstractSocket::IPv6Protocol)
                return QStringLiteral("listen6: not an IPv6 address and port: %1").arg(value);
            // The capture's rules name the address without its link, which nft cannot read.
            if (!parsed->address.scopeId().isEmpty())
                return QStringLiteral("listen6: an address with a scope (%link) cannot be used: %1").arg(value);
            // Every address is how each query reaches the proxy at its asker's own address; any
            // other but loopback could serve this machine alone all the same.
            if (parsed->address != QHostAddress(QHostAddress::AnyIPv6) && !parsed->address.isLoopback())
                return QStringLiteral("listen6: the proxy answers this machine alone; use [::] (each query at its asker's own address) or [::1]: %1")
                    .arg(value);
            listen6 = *parsed;
        } else if (key == QLatin1String("captureCgroup")) {
            captureCgroup = value.trimmed();
        } else if (key == QLatin1String("stateDir")) {
            stateDir = value;
        } else {
            return QStringLiteral("unknown key: %1").arg(key);
        }
    }
    return {};
}

QString DNSProxyConfig::captureError() const
{
    // The capture's IPv4 rule sends IPv4 queries here: an IPv6 address would fail the whole
    // transaction, and with it IPv6's capture too.
    if (capture && listen.address.protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("listen: the capture needs an IPv4 address and port: %1").arg(listen.address.toString());
    return {};
}

DNSProxyConfig DNSProxyConfig::load(const QString& path, QString* error)
{
    return ConfigFile::load<DNSProxyConfig>(path, error);
}

QString DNSProxyConfig::helpText()
{
    return QStringLiteral(
        "Usage: quelmo-dnsproxy [--config FILE] [--capture] [--release-capture]\n"
        "\n"
        "Answers the machine's DNS queries through the filtering DNS-over-HTTPS resolver.\n"
        "\n"
        "  --capture          while serving, bring every DNS query this machine sends over UDP to the\n"
        "                     proxy (socket-layer programs held by the daemon, and the nftables table\n"
        "                     inet quelmo_dnsproxy); same as captureDns=yes\n"
        "  --release-capture  delete that table if it is there and exit (the programs go with the daemon)\n"
        "\n"
        "FILE holds key=value lines; every key is optional:\n"
        "  filteringResolverBaseURL  DoH URL of the filtering resolver; the client id is appended\n"
        "  publicResolverURL         public DoH resolver by host name\n"
        "  publicResolverIPURL       public DoH resolver by IPv4 address\n"
        "  passthroughDomains        domains resolved publicly first and never cached (comma-separated)\n"
        "  bootstrapServers          DNS servers that give the addresses of the resolvers' host names\n"
        "                            (comma-separated address or address:port; default: the public resolver's)\n"
        "  webSocketHost             command channel TLS name and Host header\n"
        "  webSocketAddress          command channel address\n"
        "  webSocketPort             command channel port\n"
        "  backendURL                backend project URL (dying-breath report)\n"
        "  anonKey                   backend anonymous key\n"
        "  listen                    loopback address:port to answer on (default 127.0.2.53:53; IPv4 when\n"
        "                            capturing; no %scope). The proxy answers this machine alone: an address\n"
        "                            of another network (a container bridge, 0.0.0.0) is refused\n"
        "  sharedDefaultsFile        the app group's settings file to read the client and device ids from\n"
        "  systemConfigDir           folder of the system configurations (dnsproxy.json); without it, as root,\n"
        "                            the console user's, else the last protected user's\n"
        "  stateDir                  where root remembers the last protected user (default /var/lib/quelmo)\n"
        "  caFile                    PEM file of extra trusted certificate authorities\n"
        "  flushTool                 command that flushes the system's DNS caches (default: those that run: systemd-resolved, nscd)\n"
        "  providerStateDir          folder of the state file the application reads (default /run/quelmo)\n"
        "  captureDns                yes: bring the machine's DNS to the proxy while it serves (default no)\n"
        "  listen6                   [address]:port that captured IPv6 queries go to (default [::]:0: each to\n"
        "                            the asker's own address, on a port the system picks; [::1]:port; none:\n"
        "                            IPv6 queries are not captured; no other address, no %scope)\n"
        "  captureCgroup             cgroup v2 folder whose programs' queries are brought to the proxy at the\n"
        "                            socket layer (default: the root of the cgroup v2 mount, the whole machine);\n"
        "                            where that cannot be done, the nftables table alone brings them\n");
}

} // namespace quelmo
