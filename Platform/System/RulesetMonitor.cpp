#include "RulesetMonitor.h"

#include <Logger.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

namespace quelmo {

RulesetMonitor::RulesetMonitor(std::chrono::milliseconds quiet, std::chrono::milliseconds longest, QObject* parent)
    : QObject(parent)
    , m_longest(longest)
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quiet);
    m_deadline.setSingleShot(true);
    // A coarse timer may fire a little early; the cool-down is measured, not trusted to it.
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_quiet, &QTimer::timeout, this, &RulesetMonitor::fire);
    connect(&m_deadline, &QTimer::timeout, this, &RulesetMonitor::fire);
    connect(&m_watch, &NetlinkWatch::announced, this, [this] {
        m_pending = true;
        m_quiet.start();
        if (!m_deadline.isActive())
            m_deadline.start(m_longest);
    });
}

bool RulesetMonitor::start()
{
    const QString error = m_watch.open(NETLINK_NETFILTER, {NFNLGRP_NFTABLES});
    if (!error.isEmpty())
        Logger(QStringLiteral("com.quelmo.system"), QStringLiteral("ruleset"))
            .error(QStringLiteral("Cannot watch the firewall's ruleset: %1").arg(error));
    return error.isEmpty();
}

void RulesetMonitor::cancel()
{
    m_quiet.stop();
    m_deadline.stop();
    m_pending = false;
    m_watch.close();
}

void RulesetMonitor::fire()
{
    if (!m_pending)
        return;
    // Still cooling down from the last one: the news waits for its end, with whatever else comes.
    if (m_sinceChanged.isValid()) {
        const auto since = std::chrono::milliseconds(m_sinceChanged.elapsed());
        if (since < m_longest) {
            m_quiet.stop();
            m_deadline.start(m_longest - since);
            return;
        }
    }
    m_pending = false;
    m_quiet.stop();
    m_deadline.stop();
    m_sinceChanged.start();
    emit changed();
}

} // namespace quelmo
