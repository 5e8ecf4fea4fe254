/*
 * Opens a non-blocking netlink socket, joins the given groups and watches it with a
 * QSocketNotifier. Each readable event drains and discards every queued message, then emits
 * announced() once if anything came.
 */
#include "NetlinkWatch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelmo {

NetlinkWatch::~NetlinkWatch()
{
    close();
}

QString NetlinkWatch::open(int protocol, std::initializer_list<int> groups)
{
    if (m_fd >= 0)
        return {};
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    // A zeroed nl_pid lets the kernel pick this socket's port id.
    bool ready = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    for (const int group : groups)
        ready = ready && ::setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (!ready) {
        // errno is read before ::close, which may overwrite it.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return why;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetlinkWatch::onReadable);
    return {};
}

void NetlinkWatch::close()
{
    if (m_fd < 0)
        return;
    m_notifier->setEnabled(false);
    // deleteLater lets close() run from a slot of announced() while the notifier's signal is still
    // running.
    m_notifier->deleteLater();
    m_notifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
}

void NetlinkWatch::onReadable()
{
    // An overrun (ENOBUFS) lost messages, which is the same news.
    alignas(nlmsghdr) char buffer[16384];
    bool any = false;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) {
            any = true;
            continue;
        }
        // EAGAIN (queue empty) or other errors end the drain.
        if (n <= 0)
            break;
        any = true;
    }
    if (any)
        emit announced();
}

} // namespace quelmo
