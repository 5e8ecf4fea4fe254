/*
 * Helpers shared by the DNS proxy benches: DNS queries built byte by byte, a loopback UDP socket,
 * shell commands, and a private network and mount namespace with its own resolv.conf and links.
 * enterOwnNamespaces must succeed before setUpNamespace or setUpCaptureMachine, so the bind mount
 * and the links stay inside the bench's namespaces. startProxy writes the shared defaults, system
 * configuration and proxy.conf into one directory, then starts the proxy with --config pointing at
 * that directory.
 */
#include "ProxyBench.h"

#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace quelmo::bench {

bool sh(const QString& command)
{
    // QProcess::execute returns the exit code, or a negative value when sh cannot start or
    // crashes, so only a clean exit 0 counts as success.
    return QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), command}) == 0;
}

bool enterOwnNamespaces()
{
    // Checking the effective uid first fails fast without root; one unshare call creates both
    // namespaces.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Mounts made here stay here.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return true;
}

QString setUpNamespace(const QString& resolvFile, const QByteArray& resolvConf, const QString& links)
{
    QFile file(resolvFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(resolvConf) < 0)
        return QStringLiteral("cannot write %1").arg(resolvFile);
    file.close();
    // The links command runs only if the bind mount succeeded.
    if (::mount(QFile::encodeName(resolvFile).constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 || !sh(links))
        return QStringLiteral("cannot set up the namespace");
    return {};
}

QByteArray u16(int v)
{
    // Big-endian, low 16 bits only: 0x1234 gives bytes 0x12 then 0x34.
    return QByteArray(1, char((v >> 8) & 0xFF)) + char(v & 0xFF);
}

QByteArray wireName(const QByteArray& dotted)
{
    QByteArray out;
    // Each label gets its length byte: "a.b.test" becomes 1 a 1 b 4 test, then a closing zero
    // byte.
    for (const QByteArray& label : dotted.split('.'))
        out += char(label.size()) + label;
    return out + char(0);
}

QByteArray query(quint16 id, const QByteArray& name)
{
    // After the id come flags 0x0100 (recursion desired) and counts of one question and no other
    // records; QTYPE 1 and QCLASS 1 ask for an A record in class IN.
    return u16(id) + QByteArray::fromHex("0100 0001 0000 0000 0000") + wireName(name) + u16(1) + u16(1);
}

int connectedUdpSocket(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

int fail(const char* program, const QString& what)
{
    std::fprintf(stderr, "%s: %s\n", program, qPrintable(what));
    return 1;
}

QString setUpCaptureMachine(const QString& directory)
{
    return setUpNamespace(QDir(directory).filePath(QStringLiteral("resolv.conf")), "nameserver 10.250.0.53\n",
                          QStringLiteral("ip link set lo up && ip link add q0 type veth peer name q1 && ip link set q1 up && "
                                         "ip addr add 10.250.0.1/24 dev q0 && ip -6 addr add fd00:5157::1/64 dev q0 nodad && "
                                         "ip link set q0 up && ip route add default dev q0"));
}

bool startProxy(QProcess& proxy, const QString& directory, const QString& clientId, quint16 port, const QString& caFile,
                const QString& settings, const QString& program)
{
    const QDir dir(directory);
    const QString shared = dir.filePath(QStringLiteral("shared.plist"));
    SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), clientId);
    SystemConfigStore store(dir.filePath(QStringLiteral("system")));
    store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")});
    QFile config(dir.filePath(QStringLiteral("proxy.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(settings.toUtf8());
    // Caller settings come first; %2 to %4 are filled by one arg call.
    config.write(QStringLiteral("listen=127.0.0.1:%1\nsharedDefaultsFile=%2\nsystemConfigDir=%3\ncaFile=%4\n")
                     .arg(port)
                     .arg(shared, store.directory(), caFile)
                     .toUtf8());
    config.close();
    QProcessEnvironment env = proxy.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment() : proxy.processEnvironment();
    env.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), directory);
    proxy.setProcessEnvironment(env);
    proxy.setStandardErrorFile(dir.filePath(QStringLiteral("proxy.log")));
    proxy.start(program.isEmpty() ? QStringLiteral(QUELMO_DNSPROXY_PROGRAM) : program, {QStringLiteral("--config"), config.fileName()});
    // This only confirms the process launched, not that it listens yet.
    return proxy.waitForStarted();
}

} // namespace quelmo::bench
