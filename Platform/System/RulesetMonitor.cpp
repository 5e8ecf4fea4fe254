#include "RulesetMonitor.h"

#include <Logger.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

namespace quelmo {

RulesetMonitor::RulesetMonitor(std::chrono::milliseconds quiet, std::chrono::milliseconds longest, QObject* parent)
    : QObject(parent)
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(quiet);
    m_longest.setSingleShot(true);
    m_longest.setInterval(longest);
    connect(&m_quiet, &QTimer::timeout, this, &RulesetMonitor::fire);
    connect(&m_longest, &QTimer::timeout, this, &RulesetMonitor::fire);
    connect(&m_watch, &NetlinkWatch::announced, this, [this] {
        m_quiet.start();
        if (!m_longest.isActive())
            m_longest.start();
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
    m_longest.stop();
    m_watch.close();
}

void RulesetMonitor::fire()
{
    m_quiet.stop();
    m_longest.stop();
    emit changed();
}

} // namespace quelmo
