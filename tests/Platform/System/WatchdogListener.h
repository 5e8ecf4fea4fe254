#pragma once

#include <QFile>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The service manager's end of the watchdog: a datagram socket for $NOTIFY_SOCKET that notes
// when each "WATCHDOG=1" arrives, and every other state ("READY=1"), on a thread of its own, so
// the pinging loop may block meanwhile.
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
        m_listening = true;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char buffer[512];
                const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    continue;
                std::lock_guard lock(m_mutex);
                if (n == 10 && std::memcmp(buffer, "WATCHDOG=1", 10) == 0)
                    m_pings.push_back(Clock::now());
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
    // Pings that arrived from `from` to `to`.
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
    QString m_path;
    int m_fd = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_pings;
    std::vector<std::string> m_states;
};
