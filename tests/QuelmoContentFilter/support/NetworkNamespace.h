#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelmo::testing {

struct CommandOutput {
    int exitCode = -1;
    QString output;   // stdout and stderr
    bool ok() const { return exitCode == 0; }
};

CommandOutput runCommand(const QString& program, const QStringList& arguments);

// A network namespace of its own for a test, deleted with this object. Its only way out is a
// link with nothing behind it (a dummy device, or a veth pair whose two ends both stay inside),
// carrying the default routes of both families: a packet to an outside address goes nowhere.
class NetworkNamespace {
public:
    // Empty with `whyNot` set where namespaces cannot be made (no root or CAP_NET_ADMIN).
    static std::unique_ptr<NetworkNamespace> create(QString* whyNot);
    ~NetworkNamespace();

    const QString& name() const { return m_name; }
    // `ip netns exec <name> program arguments…`, the arguments as a list.
    QStringList execPrefix() const;
    CommandOutput run(const QString& program, const QStringList& arguments) const;
    // Runs `work` on a thread that has entered the namespace, and waits for it.
    void runInside(const std::function<void()>& work) const;

private:
    explicit NetworkNamespace(QString name) : m_name(std::move(name)) {}
    QString m_name;
};

// A program of this build (QUELMO_BINARY_DIR), by its path from the build folder.
QString builtProgram(const char* relative);
// Runs the event loop until `condition` holds (true) or `timeout` passed (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Writes `text` to `path` (replacing it) and gives the path back.
QString writeFile(const QString& path, const QByteArray& text);

// A firewall's file that begins with `flush ruleset`, as Debian's /etc/nftables.conf does: each
// load takes every table away, ours included, and puts its own back.
extern const QByteArray firewallReloadFile;

// The CPU time a process and the children it waited for (the iptables it ran) used so far.
std::chrono::milliseconds cpuTimeWithChildren(qint64 pid);

// Where the cgroup version 2 hierarchy is mounted, or empty.
QString cgroup2Mount();
// `sh` and its arguments that put the shell into the cgroup folder `cgroup` and then run the
// program given after them, which thus makes every socket inside it.
QStringList joinCgroupThenRun(const QString& cgroup);

// A TCP connect begun from the calling thread (in its namespace); its outcome may be waited for
// from any thread.
class TcpConnect {
public:
    TcpConnect(const QString& address, quint16 port);
    ~TcpConnect();
    TcpConnect(const TcpConnect&) = delete;
    TcpConnect& operator=(const TcpConnect&) = delete;
    // 0 when connected, else the errno it failed with (ETIMEDOUT when `timeout` passed first).
    int result(std::chrono::milliseconds timeout);

private:
    int m_fd = -1;
    int m_error = 0;
};

// A TCP connect from the calling thread: 0 when connected, else the errno it failed with
// (ETIMEDOUT when `timeout` passed first).
int tcpConnect(const QString& address, quint16 port, std::chrono::milliseconds timeout);

// A UDP socket bound to `address`:`port` in the calling thread's namespace, which the caller
// closes (as a server that never reads, when never read); -1 when it could not be bound.
int boundUdpSocket(const QString& address, quint16 port);

// What HTTPS connects inside `ns` meet while the filter process `pid` is stopped (SIGSTOP: to
// the kernel the same as a hung loop): one to `unlisted`, where a listener of its own answers,
// made while the filter is stopped; one to `listed`, begun then and waited for after the filter
// continues. Each is 0 when connected, else its errno (ETIMEDOUT after `timeout`).
struct ConnectsDuringAStop {
    bool listening = false;
    int unlisted = -1;
    std::chrono::milliseconds unlistedTook{};
    int listed = -1;
    std::chrono::steady_clock::time_point stopped;
    std::chrono::steady_clock::time_point continued;
};
ConnectsDuringAStop connectsDuringAStop(const NetworkNamespace& ns, qint64 pid, const QString& unlisted, const QString& listed,
                                        std::chrono::milliseconds timeout);

// A listening TCP socket on the calling thread's namespace; accepts and closes what arrives.
class TcpListener {
public:
    TcpListener(const QString& address, quint16 port);
    ~TcpListener();
    bool isListening() const { return m_fd >= 0; }
    // Accepts pending connections (non-blocking) and closes them.
    void drain();

private:
    int m_fd = -1;
};

} // namespace quelmo::testing
