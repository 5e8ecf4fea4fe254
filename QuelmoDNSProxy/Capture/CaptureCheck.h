#pragma once

#include "Settings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace quelmo {

// Whether the machine's own resolution path reaches the proxy: a name nobody else answers,
// fresh for every check, is looked up through the system resolver (getaddrinfo, so NSS, the
// resolv.conf of the moment and whatever local cache sits behind it), and the check passes only
// when the query arrived at the proxy and its answer came back to the asker.
//
// The probe asks the packet path alone, which is what a change of the firewall's ruleset can
// break: a query for such a name goes from an ordinary socket (no exempting mark) to a DNS
// server's port at a documentation address, as any program's query to a server on the network
// would, and passes when the capture brought it to the proxy and the answer came back. Another
// tool's redirect ahead of ours, or a rule dropping DNS, shows at once: no resolver time-outs,
// no thread, a few system calls. The probes are sent again from sockets owned by the user at the
// console, so a redirect that another tool limits to that user's programs shows too.
class CaptureCheck {
public:
    // What the proxy answers for the check's names (documentation range: no local cache's
    // rebinding guard drops it).
    static constexpr const char* answerAddress = "192.0.2.53";
    static constexpr const char* failurePrefix = "This computer's DNS does not reach Quelmo: ";

    // Names go below "dnscheck." and the host of the service's web site: a domain every system
    // resolver forwards (not .local, .localhost, .invalid or a single label).
    explicit CaptureCheck(const Settings& settings);

    // The user whose programs' queries are probed besides the daemon's own: asked before every
    // probe (none, or this process's own user: only the daemon's own are sent).
    struct ProbeUser {
        uint uid = 0;
        QString name;
    };
    void setProbeUser(std::function<std::optional<ProbeUser>()> user) { m_probeUser = std::move(user); }
    // How many datagrams the proxy's sockets have dropped unread so far. A test query lost while
    // that count rises may have been crowded out by others' queries (any user can flood the
    // proxy): it is sent again for longer, and if it is still lost it proves nothing either way.
    void setDroppedDatagrams(std::function<quint64()> dropped) { m_dropped = std::move(dropped); }

    // For the proxy, before anything else sees a query: the answer to a query for the name of
    // the check under way, else none.
    std::optional<QByteArray> answer(QByteArrayView query);


    // Where probes are sent (documentation addresses: nobody answers there, and a probe the
    // capture missed goes nowhere).
    static constexpr const char* probeAddress = "192.0.2.53";
    static constexpr const char* probeAddress6 = "2001:db8::53";
    struct ProbeOutcome {
        bool tested = false; // false: no probe could be sent (no route to any DNS server's address)
        QString problem;     // "" when every probe sent passed, else the reason (without the prefix)
        // A test query never came while the proxy's sockets dropped datagrams: nothing is known
        // of its path (problem says nothing of it).
        bool crowded = false;
    };
    // Probes IPv4, and IPv6 with `ipv6`, at once, as the daemon and as the probe user. A family
    // with no route is left untested, and so is the user where its socket cannot be given to it.
    QCoro::Task<ProbeOutcome> probe(bool ipv6, std::chrono::milliseconds limit = std::chrono::milliseconds(500));

    // Runs one check through the system resolver; its problem is "" when it passed, else the
    // reason in plain words (without the prefix).
    QCoro::Task<ProbeOutcome> run(std::chrono::milliseconds limit = std::chrono::seconds(12));

private:
    enum class ProbeResult { Unsent, Passed, Dropped, Lost, Crowded, AnsweredElsewhere, NoAnswerBack };
    QCoro::Task<ProbeResult> probeFamily(bool ipv6, std::chrono::milliseconds limit, std::optional<uint> owner);
    QString freshName();
    quint64 dropped() const { return m_dropped ? m_dropped() : 0; }

    QString m_domain;
    // The names of the checks and probes under way (lower case), and whether each arrived.
    std::map<QString, bool> m_expected;
    std::function<std::optional<ProbeUser>()> m_probeUser;
    std::function<quint64()> m_dropped;
    bool m_userProbeRefused = false; // said once: the socket could not be given to the user
};

} // namespace quelmo
