#pragma once

#include "NetworkNamespace.h"
#include "ProviderState.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QDir>
#include <QString>

// The settings of a capturing proxy in a test's network namespace, where dnsdist on 10.250.0.54
// plays the filtering resolver and its public fallbacks. Run `run`'s files go in `folder`.
namespace proxytest {

struct CapturingProxyFiles {
    QString config;
    QString stateFile;
};

// `extra`: further `key=value` lines; `enabled`: whether protection is on. An empty config when the system settings could not be saved.
inline CapturingProxyFiles writeCapturingProxySettings(const QString& folder, int run, const QString& caFile, const QByteArray& extra = {},
                                                       bool enabled = true)
{
    using namespace quelmo;
    const QDir dir(folder);
    SystemConfigStore store(dir.filePath(QStringLiteral("system")));
    if (!store.saveNow(SystemConfigKind::DNSProxy, {enabled, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")}).isEmpty())
        return {};
    const QString shared = dir.filePath(QStringLiteral("shared.plist"));
    SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
    const QString stateDir = dir.filePath(QStringLiteral("state%1").arg(run));
    const QByteArray settings = QStringLiteral("listen=127.0.2.53:53\ncaptureDns=yes\nsharedDefaultsFile=%1\nsystemConfigDir=%2\ncaFile=%3\n"
                                               "flushTool=true\nproviderStateDir=%4\nstateDir=%5\n"
                                               "filteringResolverBaseURL=https://10.250.0.54/dns-query/\n"
                                               "publicResolverURL=https://10.250.0.54/dns-query/public\n"
                                               "publicResolverIPURL=https://10.250.0.54/dns-query/publicip\n")
                                    .arg(shared, store.directory(), caFile, stateDir, dir.filePath(QStringLiteral("lib")))
                                    .toUtf8();
    return {testing::writeFile(dir.filePath(QStringLiteral("dnsproxy%1.conf").arg(run)), settings + extra),
            providerStateFile(stateDir, SystemConfigKind::DNSProxy)};
}

} // namespace proxytest
