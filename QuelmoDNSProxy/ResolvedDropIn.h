#pragma once

#include "ProxyConfig.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace quelmo {

// Points systemd-resolved at the proxy while, and only while, the proxy serves: a drop-in in
// resolved's runtime configuration folder makes the proxy the server of every name, placed when
// serving begins and removed when it ends, each time followed by a reload of resolved. The folder
// lives under /run, so a reboot starts without it; after a crash the unit's ExecStopPost removes
// it (`quelmo-dnsproxy --release-resolver`). In every other state resolved asks the servers of
// the machine's links, so DNS keeps working.
class ResolvedDropIn {
public:
    static constexpr const char* fileName = "quelmo-dnsproxy.conf";
    // Reloads resolved where it can reload, else restarts it; nothing when it is not running.
    // A pending job of resolved (the machine shutting down) wins: then nothing happens.
    static QStringList defaultReloadCommand();

    ResolvedDropIn(QString directory, ListenAddress server, QStringList reloadCommand = defaultReloadCommand());

    QString path() const;
    static QByteArray text(const ListenAddress& server);

    // Writes the drop-in (atomically) and reloads resolved. "" = done, else why not.
    QCoro::Task<QString> place();
    // Removes the drop-in and reloads resolved; without a drop-in there is nothing to do.
    QCoro::Task<QString> remove();

private:
    QCoro::Task<QString> reload();

    QString m_directory;
    ListenAddress m_server;
    QStringList m_reloadCommand;
};

} // namespace quelmo
