#pragma once

#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The service manager's end of the watchdog: a datagram socket for $NOTIFY_SOCKET that notes
// when each "WATCHDOG=1" was sent, and every other state ("READY=1"), on a thread of its own, so
// the pinging loop may block meanwhile. A ping's time is the kernel's stamp of its sending: a
// ping sent just before the loop blocked may be read late on a busy machine.
class WatchdogListener {
public:
    using Clock = std::chrono::steady_clock;

    explicit WatchdogListener(QString path) : m_path(std::move(path))
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(m_path);
        if (m_fd < 0 || name.size() >= qsizetype(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        m_listening = true;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char buffer[512];
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                iovec io{buffer, sizeof buffer};
                msghdr message{};
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(m_fd, &message, 0);
                if (n <= 0)
                    continue;
                std::lock_guard lock(m_mutex);
                if (n == 10 && std::memcmp(buffer, "WATCHDOG=1", 10) == 0)
                    m_pings.push_back(sentAt(message));
                else
                    m_states.emplace_back(buffer, size_t(n));
            }
        });
    }
    ~WatchdogListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        QFile::remove(m_path);
    }

    bool isListening() const { return m_listening; }
    const QString& path() const { return m_path; }
    // Pings sent from `from` to `to`.
    int pingsBetween(Clock::time_point from, Clock::time_point to = Clock::time_point::max()) const
    {
        std::lock_guard lock(m_mutex);
        int count = 0;
        for (const Clock::time_point t : m_pings)
            count += t >= from && t <= to;
        return count;
    }

    // Whether `state` ("READY=1") has arrived.
    bool heard(const std::string& state) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_states.begin(), m_states.end(), state) != m_states.end();
    }

    // Every state but the pings, in the order they arrived.
    std::vector<std::string> states() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    // When a datagram was sent, as the kernel stamped it (on the wall clock), on Clock; when it
    // was read, if it carries no stamp.
    static Clock::time_point sentAt(msghdr& message)
    {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec sent{};
            std::memcpy(&sent, CMSG_DATA(c), sizeof sent);
            const auto wall = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sent.tv_sec) + std::chrono::nanoseconds(sent.tv_nsec)));
            return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now() - wall);
        }
        return Clock::now();
    }

    QString m_path;
    int m_fd = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_pings;
    std::vector<std::string> m_states;
};
