#pragma once

#include "DnsCapture.h"
#include "LoadingPrivileges.h"
#include "SocketDiag.h"
#include "UdpFlow.h"

#include <QString>

#include <memory>
#include <optional>

namespace quelmo {

// Brings this machine's UDP DNS queries to the proxy at the socket layer: cgroup v2 programs
// (connect, sendmsg, recvmsg and getpeername, IPv4 and IPv6) rewrite a query's destination to one
// of the proxy's sockets before the packet exists, and the answer's source back to the server the
// asker named. Query and answer carry local addresses end to end, so no NAT is undone on the way
// back and no VPN's anti-spoofing rule drops the answer. Each server one socket asks goes to an
// alias of its own (127.0.3.x on the proxy's port on every IPv4 address) and answers as itself; a
// socket held to a device (SO_BINDTODEVICE, IP(V6)_UNICAST_IF) goes to that device's own address,
// the one address such a socket reaches on this machine. Left alone: sockets of other network
// namespaces, the proxy's own exempted sockets (DnsCapture::exemptMark) and its replies, queries
// to loopback.
//
// The programs are held by links this object owns, never pinned: they go when it is destroyed or
// the process ends in any way, and the machine's DNS then flows as without the proxy. They are
// loaded once (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN); attaching and detaching them again takes
// CAP_NET_ADMIN alone where the kernel lets a process without CAP_BPF use what it loaded (from
// Linux 5.19, or without kernel.unprivileged_bpf_disabled), so the daemon drops CAP_PERFMON once
// they are loaded, and CAP_BPF there too.
class SocketCapture {
public:
    // `cgroup`: the cgroup v2 folder to attach to; empty: the root of the cgroup v2 mount.
    explicit SocketCapture(QString cgroup = {});
    ~SocketCapture();
    SocketCapture(const SocketCapture&) = delete;
    SocketCapture& operator=(const SocketCapture&) = delete;

    // Loads the programs, once: "" when they are loaded, else why not (a failure stays).
    QString load();
    // Takes CAP_PERFMON from this thread for good, and CAP_BPF too unless the kernel refuses the
    // loaded programs and maps to a process without it (asked through `probe`: the kernel itself
    // unless a test answers); says which in the log. Call it before any other thread starts
    // (each thread has its own sets).
    using BpfProbe = std::function<BpfWithoutCapability(const LoadedMap&)>;
    LoadingPrivilegesDrop dropLoadingPrivileges(const BpfProbe& probe = probeBpfWithoutCapability);

    // Attaches the programs (loading them first when they are not), sending queries to
    // `targets`; "" when attached, else why not (nothing is left attached then).
    QString attach(const DnsCapture::Targets& targets);
    void detach();
    bool isAttached() const;
    // Reads the machine's devices' addresses again (where a socket held to a device is sent).
    void refreshDevices();
    // The program that sorts the datagrams arriving at one of the proxy's ports into everyone's
    // queue and the crowd's (see UdpFlow::open): a socket filter's descriptor, valid while this
    // object lives; -1 when the programs are not loaded.
    int crowdProgram() const;

    // Whose socket sent a datagram that came from `from`: its owner, and the program that sent its
    // first query through the programs (none known where they are not attached, or the kernel
    // forgot it); none when no socket of that address and port is known. What the programs noted
    // as the datagram left, else the kernel's list of sockets of the datagram's own family.
    struct Sender {
        uint uid = 0;
        QString program;
        quint32 pid = 0;
    };
    std::optional<Sender> senderOf(const UdpEndpoint& from) const;
    // The owner alone, for every query while room runs short: while the programs are attached
    // only what they noted (one look-up, whatever the machine's sockets), else the kernel's list.
    std::optional<uint> askerOf(const UdpEndpoint& from) const;

    // The cgroup v2 mount point as /proc/self/mountinfo names it; empty when there is none.
    static QString cgroupV2Root();

    // A rewritten connect lasts as long as its socket: without the programs, a UDP socket still
    // connected to one of the proxy's ports (`targets`' listen ports and aliases, at an address of
    // this machine) would ask nobody, or whoever binds that port next. Ends every such socket of
    // this network namespace, so its owner opens a new one toward its real server. The number
    // ended, or none when the sockets could not be listed.
    static std::optional<int> endAliasedSockets(const DnsCapture::Targets& targets);

private:
    struct Programs;
    struct Links;
    struct Noted {
        uint uid = 0;
        quint64 cookie = 0;
    };
    std::optional<Noted> noted(const UdpEndpoint& from) const;
    // The sender by the kernel's lists of sockets, which it walks whole however few it hands on:
    // listed once for many datagrams.
    struct Listed;
    std::optional<DiagSocket> listedSender(const UdpEndpoint& from) const;
    // UDP sockets connected to a remote port 53 before the programs were attached keep their
    // server: they are ended so they come back through the programs (never the proxy's own,
    // marked ones, nor those of cgroups outside the capture's).
    void endSocketsAskingAround(const QString& cgroup);
    QString m_cgroup;
    QString m_loadError;
    std::unique_ptr<Programs> m_programs;
    std::unique_ptr<Links> m_links; // after the programs: the links go first, the programs stop at once
    std::unique_ptr<Listed> m_listed;
};

} // namespace quelmo
