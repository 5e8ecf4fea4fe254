#pragma once

#include "Settings.h"

#include <QHostAddress>
#include <QString>

#include <array>
#include <optional>

namespace quelmo {

struct ListenAddress {
    QHostAddress address;
    quint16 port = 53;
};

// A capturing proxy's ports besides `listen`: privileged, so no user can bind one to answer in
// the proxy's place, and the same at every start, so what an earlier run left connected to one is
// found again (UDP; nothing else of ours uses them). `listen6`'s default port, then one alias
// port per slot on every address of each family (see SocketCapture).
inline constexpr quint16 captureIPv6Port = 1011;
inline constexpr std::array<quint16, 8> captureAliasPorts{1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019};

// "127.0.2.53:53", "127.0.2.53", "[::1]:5353", "::1" (the port defaults to 53). Port 0 (one the
// system picks when the socket is bound) only where `anyPort` allows it.
std::optional<ListenAddress> parseListenAddress(const QString& text, bool anyPort = false);

// What the daemon runs with: the build settings, overridden by the file given with
// `--config`, plus the daemon's own keys.
struct DNSProxyConfig {
    Settings settings = Settings::defaults();
    ListenAddress listen{QHostAddress(QStringLiteral("127.0.2.53")), 53};
    QString sharedDefaultsFile;   // empty: the app group's file of the user it runs as
    QString systemConfigDir;      // empty: the console user's system configuration folder
    QString caFile;               // extra trusted CAs (tests, the local stand-in)
    QString flushTool;            // empty: the system's flush tool
    QString providerStateDir;     // empty: defaultProviderStateDirectory()
    // Whether the machine's DNS is brought to the proxy while it serves (see DnsCapture). Off
    // unless asked for: a daemon run by hand, by `scripts/run` or by a test leaves the host's
    // DNS alone; the systemd unit turns it on.
    bool capture = false;
    // Where IPv6 queries are brought while capturing; none: they are left alone (and the state
    // says so). The default: every address on captureIPv6Port, each query redirected to
    // its asker's own address (the only one a resolver bound to a link, as for `fe80::1%eth0`,
    // can be redirected to), and no local cache on [::1]:53 can take what is meant for the proxy.
    std::optional<ListenAddress> listen6 = ListenAddress{QHostAddress(QHostAddress::AnyIPv6), captureIPv6Port};
    // The cgroup v2 folder whose sockets' DNS queries are brought to the proxy at the socket layer
    // (itself and every cgroup below it); empty: the root of the cgroup v2 mount, the whole
    // machine. Tests name a child cgroup of their own.
    QString captureCgroup;
    QString stateDir = QStringLiteral("/var/lib/quelmo");   // root's memory of the protected user

    // Reads `key=value` lines; the error names the file and the bad key.
    static DNSProxyConfig load(const QString& path, QString* error);
    // Applies already parsed values.
    QString apply(const QMap<QString, QString>& values);
    // Why the listen addresses cannot be captured to (naming the key), "" when they can; checked
    // once `capture` is final, before anything is placed.
    QString captureError() const;

    static QString helpText();
};

} // namespace quelmo
