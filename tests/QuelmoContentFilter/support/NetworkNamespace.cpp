#include "NetworkNamespace.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QProcess>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quelmo::testing {

namespace {

const QString ip = QStringLiteral("ip");

sockaddr_storage socketAddress(const QString& address, quint16 port, socklen_t* length)
{
    sockaddr_storage storage{};
    const QByteArray text = address.toLatin1();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *length = sizeof *v4;
    } else if (inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
    } else {
        *length = 0;
    }
    return storage;
}

// Whether /proc says the process is stopped ("T" in its stat line).
bool processStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName >= 0 && line.mid(afterName + 2, 1) == "T";
}

} // namespace

CommandOutput runCommand(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
        return {-1, process.errorString()};
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return {code, QString::fromLocal8Bit(process.readAll())};
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(QString* whyNot)
{
    static std::atomic<int> counter = 0;
    const QString name = QStringLiteral("quelmo-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(counter++);
    const CommandOutput added = runCommand(ip, {QStringLiteral("netns"), QStringLiteral("add"), name});
    if (!added.ok()) {
        *whyNot = QStringLiteral("cannot create a network namespace (needs root or CAP_NET_ADMIN): ") + added.output.trimmed();
        return nullptr;
    }
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(name));

    const auto inside = [&](const QString& command) {
        return runCommand(ip, QStringList{QStringLiteral("-n"), name} + command.split(QLatin1Char(' '))).ok();
    };
    bool ready = inside(QStringLiteral("link set lo up"));
    // Kernels without the dummy driver get a veth pair instead, both ends inside and no forwarding.
    if (inside(QStringLiteral("link add q0 type dummy"))) {
        ready = ready && inside(QStringLiteral("link set q0 up"));
    } else {
        ready = ready && inside(QStringLiteral("link add q0 type veth peer name q1")) &&
                inside(QStringLiteral("link set q1 up")) && inside(QStringLiteral("link set q0 up"));
    }
    ready = ready && inside(QStringLiteral("addr add 10.250.0.1/24 dev q0")) &&
            inside(QStringLiteral("route add default dev q0")) &&
            inside(QStringLiteral("-6 addr add fd00:5157::1/64 dev q0 nodad")) &&
            inside(QStringLiteral("-6 route add default dev q0"));
    if (!ready) {
        *whyNot = QStringLiteral("cannot set up the links of network namespace %1").arg(name);
        return nullptr;
    }
    return ns;
}

NetworkNamespace::~NetworkNamespace() { runCommand(ip, {QStringLiteral("netns"), QStringLiteral("delete"), m_name}); }

QStringList NetworkNamespace::execPrefix() const { return {QStringLiteral("netns"), QStringLiteral("exec"), m_name}; }

CommandOutput NetworkNamespace::run(const QString& program, const QStringList& arguments) const
{
    return runCommand(ip, execPrefix() + QStringList{program} + arguments);
}

void NetworkNamespace::runInside(const std::function<void()>& work) const
{
    const QByteArray path = QStringLiteral("/run/netns/%1").arg(m_name).toLocal8Bit();
    std::thread thread([&] {
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        // Only this thread moves; without the namespace the work must not run at all.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            std::abort();
        ::close(fd);
        work();
    });
    thread.join();
}

QString builtProgram(const char* relative)
{
    return qEnvironmentVariable("QUELMO_BINARY_DIR") + QLatin1Char('/') + QLatin1String(relative);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(30);
    }
    return true;
}

QString writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

const QByteArray firewallReloadFile = "flush ruleset\n"
                                      "table inet filter {\n"
                                      "  chain input { type filter hook input priority filter; }\n"
                                      "  chain forward { type filter hook forward priority filter; }\n"
                                      "  chain output { type filter hook output priority filter; }\n"
                                      "}\n";

std::chrono::milliseconds cpuTimeWithChildren(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold blanks: utime is the 12th of them, then
    // stime, cutime and cstime.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    qint64 ticks = 0;
    for (int i = 11; i <= 14; ++i)
        ticks += fields.value(i).toLongLong();
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

QString cgroup2Mount()
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash > 4 && fields.value(dash + 1) == "cgroup2" && fields[3] == "/")
            return QString::fromLocal8Bit(fields[4]);
    }
    return {};
}

QStringList joinCgroupThenRun(const QString& cgroup)
{
    return {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\" && exec \"$@\""), cgroup + QStringLiteral("/cgroup.procs")};
}

TcpConnect::TcpConnect(const QString& address, quint16 port)
{
    socklen_t length = 0;
    const sockaddr_storage target = socketAddress(address, port, &length);
    if (length == 0) {
        m_error = EINVAL;
        return;
    }
    m_fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        m_error = errno;
    else if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), length) != 0)
        m_error = errno;
}

TcpConnect::~TcpConnect()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int TcpConnect::result(std::chrono::milliseconds timeout)
{
    if (m_error != EINPROGRESS)
        return m_error;
    pollfd p{m_fd, POLLOUT, 0};
    if (::poll(&p, 1, int(timeout.count())) == 0)
        return ETIMEDOUT;
    socklen_t size = sizeof m_error;
    ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &m_error, &size);
    return m_error;
}

int tcpConnect(const QString& address, quint16 port, std::chrono::milliseconds timeout)
{
    return TcpConnect(address, port).result(timeout);
}

int boundUdpSocket(const QString& address, quint16 port)
{
    socklen_t length = 0;
    const sockaddr_storage bound = socketAddress(address, port, &length);
    const int fd = ::socket(bound.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ConnectsDuringAStop connectsDuringAStop(const NetworkNamespace& ns, qint64 pid, const QString& unlisted, const QString& listed,
                                        std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    ConnectsDuringAStop seen;
    std::unique_ptr<TcpConnect> held;
    if (::kill(pid_t(pid), SIGSTOP) != 0)
        return seen;
    // Until the kernel has stopped it: a process that still runs would answer.
    QDeadlineTimer deadline(timeout);
    while (!processStopped(pid) && !deadline.hasExpired())
        QThread::msleep(10);
    seen.stopped = Clock::now();
    ns.runInside([&] {
        TcpListener listener(unlisted, 443);
        seen.listening = listener.isListening();
        held = std::make_unique<TcpConnect>(listed, 443);
        const auto start = Clock::now();
        seen.unlisted = tcpConnect(unlisted, 443, timeout);
        seen.unlistedTook = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        listener.drain();
    });
    seen.continued = Clock::now();
    ::kill(pid_t(pid), SIGCONT);
    seen.listed = held->result(timeout);
    return seen;
}

TcpListener::TcpListener(const QString& address, quint16 port)
{
    socklen_t length = 0;
    const sockaddr_storage local = socketAddress(address, port, &length);
    m_fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (m_fd >= 0 && (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 || ::listen(m_fd, 1024) != 0)) {
        ::close(m_fd);
        m_fd = -1;
    }
}

TcpListener::~TcpListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void TcpListener::drain()
{
    for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        ::close(client);
}

} // namespace quelmo::testing
