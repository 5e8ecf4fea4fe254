#pragma once

#include "UdpFlow.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace quelmo {

// Says in the log, once per program, who sends datagrams to port 53 that are not DNS messages.
// The proxy answers them as it answers every datagram the capture brings and sends them nowhere
// else, so a program speaking another protocol on port 53 (a VPN whose server is there) fails:
// the log is where its user finds why. Any local user can send such datagrams from any number of
// sockets, so what that costs is bounded: one look-up of a sender a second at most, a bounded
// memory of the senders looked up, and of the programs named per user and in all.
class NotDnsSenders {
public:
    struct Sender {
        uint uid = 0;
        QString program; // empty: not known
        quint32 pid = 0;
    };
    // Which program's socket sent from `from`; none when it cannot be told (gone already).
    using Identify = std::function<std::optional<Sender>(const UdpEndpoint& from)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds lookUpEvery{1000};
    static constexpr qsizetype sendersRemembered = 256;
    static constexpr int namesPerUser = 8;
    static constexpr qsizetype namesInAll = 256;

    explicit NotDnsSenders(Identify identify, Clock now = &std::chrono::steady_clock::now);

    // A datagram from `from` that cannot be a DNS message was answered here.
    void saw(const UdpEndpoint& from);

    // How many programs have been named (tests).
    qsizetype named() const { return m_told.size(); }

private:
    Identify m_identify;
    Clock m_now;
    std::chrono::steady_clock::time_point m_nextLookUp{};
    std::deque<QByteArray> m_recentOrder; // oldest first
    QSet<QByteArray> m_recent;            // senders looked up lately: not again
    QSet<QString> m_told;                 // "uid program"
    QHash<uint, int> m_namesOfUser;
    bool m_saidAllNamed = false;
};

} // namespace quelmo
