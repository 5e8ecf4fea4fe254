#include "RulesetMonitor.h"

#include <Logger.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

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
}

RulesetMonitor::~RulesetMonitor()
{
    cancel();
}

bool RulesetMonitor::start()
{
    if (m_fd >= 0)
        return true;
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER);
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    const int group = NFNLGRP_NFTABLES;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        Logger(QStringLiteral("com.quelmo.system"), QStringLiteral("ruleset"))
            .error(QStringLiteral("Cannot watch the firewall's ruleset: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &RulesetMonitor::onReadable);
    return true;
}

void RulesetMonitor::cancel()
{
    m_quiet.stop();
    m_longest.stop();
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    m_notifier->deleteLater();
    m_notifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
}

void RulesetMonitor::onReadable()
{
    // Only the news matters, not what changed: callers read back what they own. An overrun
    // (ENOBUFS) lost messages, which is the same news.
    alignas(nlmsghdr) char buffer[16384];
    bool any = false;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) {
            any = true;
            continue;
        }
        if (n <= 0)
            break;
        any = true;
    }
    if (!any)
        return;
    m_quiet.start();
    if (!m_longest.isActive())
        m_longest.start();
}

void RulesetMonitor::fire()
{
    m_quiet.stop();
    m_longest.stop();
    emit changed();
}

} // namespace quelmo
