#pragma once
// What the DNS proxy's bench and soak share: DNS queries on the wire, percentiles, what /proc
// says of a process, and the proxy started as the service would start it.

#include <ProcessStats.h>

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <vector>

namespace quelmo::bench {

QByteArray u16(int v);
// "a.b.test" as labels on the wire.
QByteArray wireName(const QByteArray& dotted);
// A recursive query for the A record of `name`.
QByteArray query(quint16 id, const QByteArray& name);

// The value below which `percent` per cent of `sorted` lie (the largest for 100).
template <typename T>
T percentile(const std::vector<T>& sorted, int percent)
{
    return sorted[std::min(sorted.size() - 1, sorted.size() * size_t(percent) / 100)];
}

// The middle value of `values` (the upper one of the two middles for an even count).
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using test::cpuSeconds;
using test::procKiB;

// A UDP socket connected to 127.0.0.1:port, non-blocking.
int connectedUdpSocket(quint16 port);

// Runs `command` with sh; whether it succeeded.
bool sh(const QString& command);

// Moves the bench into network and mount namespaces of its own (root); call before any thread.
bool enterOwnNamespaces();
// In those namespaces: /etc/resolv.conf from `resolvConf` (written to `resolvFile`) and the links
// `links` (an sh command) sets up. "" when done, else what failed.
QString setUpNamespace(const QString& resolvFile, const QByteArray& resolvConf, const QString& links);

// Writes "<program>: <what>" to stderr; returns the exit code for it.
int fail(const char* program, const QString& what);

// The machine of a capture bench, in the network and mount namespaces the bench made its own:
// a link whose server 10.250.0.53 the machine's resolv.conf (written in `directory`, mounted
// over /etc/resolv.conf) names, which the capture brings back. "" when it is set up, else why not.
QString setUpCaptureMachine(const QString& directory);

// The proxy as it runs, started and configured as the service would be, in `directory`: its
// shared defaults (shared.plist, with `clientId`), its system configuration, and proxy.conf of
// `settings` lines plus where those are, listening on 127.0.0.1:port. It logs to proxy.log. The
// environment set on `proxy` (the bench's own where none is) goes to it; `program`: another
// build's proxy (empty: this build's).
bool startProxy(QProcess& proxy, const QString& directory, const QString& clientId, quint16 port, const QString& caFile,
                const QString& settings, const QString& program = {});

} // namespace quelmo::bench
