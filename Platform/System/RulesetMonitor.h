#pragma once

#include "NetlinkWatch.h"

#include <QObject>
#include <QTimer>

#include <chrono>

namespace quelmo {

// Tells when the kernel's packet-filter ruleset changed: every nftables change (nft, iptables on
// its nf_tables back end, a firewall reloading its file, `nft flush ruleset`) is announced on the
// netlink group that `nft monitor` reads. Changes come in bursts (a file of hundreds of rules is
// one message per rule), so they are folded into one `changed` after a short quiet time, and at
// most one per `longest` while another tool keeps changing things. Legacy iptables announces
// nothing: its users keep a timer.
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
    QTimer m_quiet;   // restarted by every message
    QTimer m_longest; // started by the first message of a burst
};

} // namespace quelmo
