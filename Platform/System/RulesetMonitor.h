#pragma once

#include "NetlinkWatch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace quelmo {

// Tells when the kernel's packet-filter ruleset changed: every nftables change (nft, iptables on
// its nf_tables back end, a firewall reloading its file, `nft flush ruleset`) is announced on the
// netlink group that `nft monitor` reads. Changes come in bursts (a file of hundreds of rules is
// one message per rule), so they are folded into one `changed` after a short quiet time, and
// `changed` comes at most once per `longest`: a tool adding rules one at a time, however far
// apart, costs its watchers one look per `longest`, never one per rule. Every change is told: the
// last of a series is followed by a `changed` at most `longest` after it. Legacy iptables
// announces nothing: its users keep a timer.
class RulesetMonitor : public QObject {
    Q_OBJECT
public:
    explicit RulesetMonitor(std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                            std::chrono::milliseconds longest = std::chrono::milliseconds(250),
                            QObject* parent = nullptr);

    // False when the kernel socket cannot be opened (logged with the reason); nothing is
    // delivered then.
    bool start();
    void cancel();
    bool isActive() const { return m_watch.isOpen(); }

signals:
    void changed();

private:
    void fire();

    NetlinkWatch m_watch;
    std::chrono::milliseconds m_longest;
    QTimer m_quiet;    // restarted by every message
    QTimer m_deadline; // started by the first message of a burst; moved to the cool-down's end
    QElapsedTimer m_sinceChanged; // since the last `changed`
    bool m_pending = false;       // a message came since the last `changed`
};

} // namespace quelmo
