// The proxy capturing a machine's DNS at the socket layer. The machine is a network namespace of
// the test's own; its programs (the daemon and every asker) run in a cgroup v2 folder of the
// test's own, to which the daemon attaches its programs (captureCgroup): the host's cgroups and
// network are never touched. A router namespace behind a veth pair holds two DNS servers, each
// answering as itself; dnsdist on the machine plays the filtering resolver (DoH on 10.250.0.54),
// whose answers tell the proxy's apart. A raw rule dropping datagrams that arrive on `lo` from
// the router's addresses stands for a VPN's anti-spoofing rule: an answer whose NAT is undone
// comes back exactly so, and none may. Server A also answers on its link-local address. The daemon
// runs with its unit's capabilities, as the service manager starts it, and tells the test (as it
// would the manager) when it is ready.
#include "CapturingProxySettings.h"
#include "NetworkNamespace.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "ProviderState.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"
#include "UnitSandbox.h"
#include "WatchdogListener.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString serverA = QStringLiteral("10.251.0.1");
const QString serverB = QStringLiteral("10.251.0.3");
const QString serverA6 = QStringLiteral("fd00:5158::1");
const QString serverB6 = QStringLiteral("fd00:5158::3");
// What each server answers itself, and what the filtering resolver answers through the proxy.
const QString answerA = QStringLiteral("192.0.2.1");
const QString answerB = QStringLiteral("192.0.2.3");
const QString proxied = QStringLiteral("198.51.100.7");
const QString name = QStringLiteral("www.quelmo.test");
const QString linkLocalA = QStringLiteral("fe80::1");
// Keeps one connected UDP socket to SERVER:53, as a resolver library keeps its channel. Each line
// read asks NAME once and prints the first A record, "refused" or "none"; a socket that was ended
// is opened again, as such a library does, and what the new one got follows "ended".
const QByteArray keeperScript = R"(import errno, socket, struct, sys
server, name = sys.argv[1], sys.argv[2]
query = struct.pack('>6H', 0x5158, 0x0100, 1, 0, 0, 0) + b''.join(bytes([len(l)]) + l.encode() for l in name.split('.')) + b'\0\0\1\0\1'
def opened():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(15)
    s.connect((server, 53))
    return s
def ask(s):
    try:
        s.send(query)
        return socket.inet_ntoa(s.recv(512)[-4:])
    except ConnectionRefusedError:
        return 'refused'
    except socket.timeout:
        return 'none'
s = opened()
print('port=%d' % s.getsockname()[1], flush=True)
for line in sys.stdin:
    try:
        print(ask(s), flush=True)
    except OSError as e:
        if e.errno not in (errno.ECONNABORTED, errno.EDESTADDRREQ, errno.ENOTCONN):
            raise
        s.close()
        s = opened()
        print('ended', ask(s), flush=True)
)";
// Prints the first IPv4 address libc finds for its argument (built with musl where it is there).
const QByteArray lookupSource = R"(#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
int main(int argc, char** argv)
{
    struct addrinfo hints = {0}, *found;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    const int error = getaddrinfo(argv[1], 0, &hints, &found);
    if (error) {
        puts(gai_strerror(error));
        return 1;
    }
    char text[INET_ADDRSTRLEN];
    puts(inet_ntop(AF_INET, &((struct sockaddr_in*)found->ai_addr)->sin_addr, text, sizeof text));
    return 0;
}
)";
// Sends each datagram given (hex) to SERVER:53 from one socket, connected or not, and says what
// came back for each: "a=ADDRESS" (an answer's last A record), "rcodeN", "empty" or "none".
const QByteArray sendScript = R"(import socket, sys
server, how = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET6 if ':' in server else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
if how == 'connected':
    s.connect((server, 53))
said = []
for data in map(bytes.fromhex, sys.argv[3:]):
    if how == 'connected':
        s.send(data)
    else:
        s.sendto(data, (server, 53))
    try:
        reply = s.recv(4096)
    except socket.timeout:
        said.append('none')
        continue
    if not reply:
        said.append('empty')
    elif len(reply) >= 12 and reply[3] & 15 == 0 and reply[7]:
        said.append('a=' + socket.inet_ntoa(reply[-4:]))
    else:
        said.append('rcode%d' % (reply[3] & 15))
print(' '.join(said))
)";
// One user's flood: 150 sockets, each sending DATAGRAM (hex) to every SERVER's port 53 at once,
// then reading what comes back; the sockets stay open until a line is read.
const QByteArray floodScript = R"(import socket, sys, time
servers, data = sys.argv[1].split(','), bytes.fromhex(sys.argv[2])
sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for i in range(150)]
start = time.monotonic()
for s in sockets:
    s.setblocking(False)
    for server in servers:
        s.sendto(data, (server, 53))
sent = time.monotonic() - start
answered, last, deadline = 0, start, time.monotonic() + 30
while answered < len(sockets) * len(servers) and time.monotonic() < deadline:
    before = answered
    for s in sockets:
        try:
            while True:
                s.recv(512)
                answered += 1
                last = time.monotonic()
        except BlockingIOError:
            pass
    if answered == before:
        time.sleep(0.01)
print('sent=%d answered=%d sending=%.3fs last-answer=%.3fs' % (len(sockets) * len(servers), answered, sent, last - start), flush=True)
sys.stdin.readline()
)";
// The victim of a flood: from one unconnected socket on 0.0.0.0:PORT (as a browser or a chat
// client keeps one), asks SERVER a fresh name and a cached one each second for SECONDS, one try
// of 5 s each, and says how many got ANSWER.
const QByteArray victimScript = R"(import socket, struct, sys, time
server, port, tag, seconds, expected = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', port))
print('bound', flush=True)
def query(qid, name):
    return struct.pack('>6H', qid, 0x0100, 1, 0, 0, 0) + b''.join(bytes([len(l)]) + l.encode() for l in name.split('.')) + b'\0\0\1\0\1'
start, answered, missed = time.monotonic(), 0, []
for i in range(seconds):
    for n, name in enumerate(('v%s-%d.quelmo.test' % (tag, i), 'www.quelmo.test')):
        qid = 2 * i + n
        s.sendto(query(qid, name), (server, 53))
        deadline, got = time.monotonic() + 5, None
        while got is None and time.monotonic() < deadline:
            s.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                reply = s.recv(4096)
            except socket.timeout:
                break
            if reply[:2] == struct.pack('>H', qid):
                got = reply
        if got and got[3] & 15 == 0 and got[7] and socket.inet_ntoa(got[-4:]) == expected:
            answered += 1
        else:
            missed.append('%s:%s' % (name, 'none' if got is None else 'rcode%d' % (got[3] & 15)))
    time.sleep(max(0, start + i + 1 - time.monotonic()))
print('answered=%d of %d %s' % (answered, 2 * seconds, ' '.join(missed)), flush=True)
)";
// A flood of names nobody answers: RATE a second for SECONDS to SERVER:53 from one socket, bound
// to PORT when not 0 (an IPv6 one open to IPv6 alone); what comes back is never read.
const QByteArray neverAnsweredScript = R"(import socket, struct, sys, time
server, port, tag, rate, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
v6 = ':' in server
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
if port:
    s.bind(('::' if v6 else '0.0.0.0', port))
s.setblocking(False)
tail = b'\5never\6quelmo\4test\0\0\1\0\1'
sent, start = 0, time.monotonic()
while True:
    now = time.monotonic() - start
    if now >= seconds:
        break
    due = min(int(rate * now), sent + 2000)
    caught_up = due < sent + 2000
    while sent < due:
        label = ('f%sx%d' % (tag, sent)).encode()
        try:
            s.sendto(struct.pack('>6H', sent & 0xffff, 0x0100, 1, 0, 0, 0) + bytes([len(label)]) + label + tail, (server, 53))
        except BlockingIOError:
            pass
        sent += 1
    if caught_up:
        time.sleep(0.002)
print('sent=%d in %.1fs' % (sent, time.monotonic() - start), flush=True)
)";
// A WireGuard handshake initiation (type 1, then an index, keys and MACs) and a keepalive (type
// 4, an index, the counter 5, a tag): what a tunnel to an endpoint on port 53 sends.
QByteArray wireGuardInitiation()
{
    QByteArray message(148, 0);
    message[0] = 1;
    for (int i = 4; i < message.size(); ++i)
        message[i] = char((i * 97 + 13) & 0xFF);
    return message;
}
QByteArray wireGuardKeepalive()
{
    QByteArray message = dnstest::bytes({4, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 5, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 16; ++i)
        message += char(0xA0 + i);
    return message;
}
const QByteArray antiSpoofRules = "table inet antispoof {\n"
                                  "  chain pre {\n"
                                  "    type filter hook prerouting priority raw; policy accept;\n"
                                  "    iifname \"lo\" ip saddr 10.251.0.0/24 fib saddr type != local drop\n"
                                  "    iifname \"lo\" ip6 saddr fd00:5158::/64 fib saddr type != local drop\n"
                                  "  }\n"
                                  "}\n";

} // namespace

class SocketCaptureTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    std::unique_ptr<NetworkNamespace> m_machine;
    std::unique_ptr<NetworkNamespace> m_router;
    QString m_etc;
    QString m_cgroup;
    std::vector<std::unique_ptr<QProcess>> m_peers;
    int m_runs = 0;
    QString m_muslLookup; // empty: no musl here
    int m_neverAnswers = -1; // the server of never.quelmo.test: it never reads
    int m_floods = 0;

    struct Proxy {
        explicit Proxy(const QString& notifySocket) : manager(notifySocket) {}
        WatchdogListener manager; // where it says it is ready
        QProcess process;
        QString config;
        QString stateFile;
        QByteArray log;
        ~Proxy()
        {
            if (process.state() != QProcess::NotRunning) {
                process.terminate();
                if (!process.waitForFinished(20000)) {
                    process.kill();
                    process.waitForFinished();
                }
            }
        }
    };
    std::unique_ptr<Proxy> m_proxy;

    QString write(const QString& file, const QByteArray& text) { return writeFile(m_dir.filePath(file), text); }
    static bool ip(const NetworkNamespace& ns, const QString& command)
    {
        return runCommand(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns.name()} + command.split(QLatin1Char(' '))).ok();
    }
    // `program` inside `ns`, made a member of the test's cgroup first (so every socket it makes
    // is); the cgroup is joined before `ip netns exec`, which mounts a /sys of the namespace's own.
    QStringList inCgroup(const NetworkNamespace& ns, const QString& program) const
    {
        return joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + ns.execPrefix() + QStringList{program};
    }
    CommandOutput runIn(const NetworkNamespace& ns, const QString& program, const QStringList& arguments) const
    {
        return runCommand(QStringLiteral("sh"), inCgroup(ns, program) + arguments);
    }
    QString asker(const QStringList& arguments, const NetworkNamespace* ns = nullptr) const
    {
        return runIn(ns ? *ns : *m_machine, builtProgram("tests/QuelmoDNSProxy/dns_asker"), arguments).output.trimmed();
    }
    void startPeer(const NetworkNamespace& ns, const QString& config)
    {
        auto peer = std::make_unique<QProcess>();
        peer->setProcessChannelMode(QProcess::MergedChannels);
        peer->start(QStringLiteral("ip"), ns.execPrefix() + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"),
                                                                        QStringLiteral("--disable-syslog"), QStringLiteral("-C"), config});
        m_peers.push_back(std::move(peer));
    }
    static std::optional<ProviderState> state(const Proxy& proxy) { return ProviderState::read(proxy.stateFile); }
    static bool serving(const Proxy& proxy)
    {
        const auto now = state(proxy);
        return now && now->status == ProviderState::Status::Serving;
    }

    // `cgroup` empty: the test's own cgroup, handed over as an open folder (`ip netns exec` gives
    // the daemon a /sys without the cgroup hierarchy, and the daemon cannot look into another
    // process's root with its unit's capabilities).
    std::unique_ptr<Proxy> startProxy(const QString& cgroup = {}, bool enabled = true)
    {
        const int run = ++m_runs;
        auto proxy = std::make_unique<Proxy>(m_dir.filePath(QStringLiteral("manager%1").arg(run)));
        const QByteArray folder = cgroup.isEmpty() ? QByteArrayLiteral("/proc/self/fd/3") : cgroup.toUtf8();
        const auto files = proxytest::writeCapturingProxySettings(m_dir.path(), run, m_certs.caFile, "captureCgroup=" + folder + '\n', enabled);
        proxy->config = files.config;
        proxy->stateFile = files.stateFile;
        Proxy* raw = proxy.get();
        proxy->process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), proxy->manager.path());
        proxy->process.setProcessEnvironment(environment);
        connect(&proxy->process, &QProcess::readyRead, this, [raw] { raw->log += raw->process.readAll(); });
        const QStringList unit = test::underUnitCapabilities(QStringLiteral(QUELMO_DNSPROXY_UNIT));
        proxy->process.start(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0/cgroup.procs\" && exec \"$@\" 3<\"$0\""), m_cgroup,
                                                               QStringLiteral("ip")}
                                                       + m_machine->execPrefix() + unit
                                                       + QStringList{builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), QStringLiteral("--config"), proxy->config});
        return proxy;
    }
    // The DNS queries of the test's machine reach the proxy's programs (which the daemon holds).
    bool programsAttached() const
    {
        return runCommand(QStringLiteral("bpftool"), {QStringLiteral("cgroup"), QStringLiteral("show"), m_cgroup}).output.contains(QLatin1String("sendmsg"));
    }
    bool tablePlaced() const { return m_machine->run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("quelmo_dnsproxy")}).ok(); }
    // A keeper (keeperScript) of a socket connected to `server` now, in the test's cgroup.
    std::unique_ptr<QProcess> startKeeper(const QString& server)
    {
        auto keeper = std::make_unique<QProcess>();
        keeper->start(QStringLiteral("sh"), inCgroup(*m_machine, QStringLiteral("python3"))
                                                + QStringList{write(QStringLiteral("keeper.py"), keeperScript), server, name});
        return keeper;
    }
    static QString line(QProcess& process)
    {
        waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 60s);
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    static QString ask(QProcess& keeper)
    {
        keeper.write("ask\n");
        return line(keeper);
    }
    void waitForProxy(const Proxy& proxy)
    {
        // The state file and the log are written apart: both are waited for.
        QVERIFY2(waitUntil([&] { return serving(proxy) && proxy.log.contains("DNS queries are brought to the proxy at the socket layer"); }, 30s),
                 proxy.log.constData());
    }
    // Whether user nobody can bind `address` on this machine ("[::1]:1012", "127.0.3.1:33079").
    bool nobodyCanBind(const QString& endpoint) const
    {
        const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
        QString address = endpoint.left(colon);
        address.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
        const CommandOutput bound = m_machine->run(QStringLiteral("setpriv"), {
            QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
            QStringLiteral("import socket, sys\n"
                           "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.bind((sys.argv[1], int(sys.argv[2])))\nprint('bound')"),
            address, endpoint.mid(colon + 1)});
        return bound.output.trimmed() == QLatin1String("bound");
    }
    bool loadRules(const QByteArray& rules)
    {
        return m_machine->run(QStringLiteral("nft"), {QStringLiteral("-f"), write(QStringLiteral("rules.nft"), rules)}).ok();
    }
    // A Python script run as user nobody on the machine, in the captured cgroup.
    CommandOutput pythonAsNobody(const QByteArray& script, const QStringList& arguments) const
    {
        return runIn(*m_machine, QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                                        QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                                                                        QString::fromUtf8(script)} + arguments);
    }
    // UDP datagrams to port 53 that have reached the router (counted as they arrive, for any of its
    // addresses or beyond); -1 when the count cannot be read.
    qint64 reachedTheRouter() const
    {
        const NetworkNamespace& router = *m_router;
        if (!router.run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("reached")}).ok()
            && !router.run(QStringLiteral("nft"), {QStringLiteral("-f"), writeFile(m_dir.filePath(QStringLiteral("reached.nft")),
                                                                                  "table inet reached {\n  counter dns {}\n"
                                                                                  "  chain pre {\n    type filter hook prerouting priority -400; policy accept;\n"
                                                                                  "    udp dport 53 counter name dns\n  }\n}\n")}).ok())
            return -1;
        const QString listed = router.run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("counter"), QStringLiteral("inet"), QStringLiteral("reached"),
                                                                  QStringLiteral("dns")}).output;
        const QRegularExpressionMatch packets = QRegularExpression(QStringLiteral("packets (\\d+)")).match(listed);
        return packets.hasMatch() ? packets.captured(1).toLongLong() : -1;
    }
    static int openDescriptors(qint64 pid)
    {
        return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    }
    static qint64 residentKiB(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return -1;
    }
    // UDP datagrams the machine's sockets dropped unread so far (the last column of /proc/net/udp),
    // but for user nobody's, whose floods never read what comes back.
    qint64 droppedDatagrams() const
    {
        qint64 dropped = 0;
        for (const QString& table : {QStringLiteral("/proc/net/udp"), QStringLiteral("/proc/net/udp6")}) {
            for (const QString& row : m_machine->run(QStringLiteral("cat"), {table}).output.split(QLatin1Char('\n')).mid(1)) {
                const QStringList columns = row.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                if (columns.value(7) != QLatin1String("65534"))
                    dropped += columns.value(12).toLongLong();
            }
        }
        return dropped;
    }
    // The lines naming user nobody's Python as a sender of what is not DNS.
    qsizetype namedNobodysPython() const
    {
        static const QRegularExpression named(QStringLiteral("not DNS messages are answered by the proxy and go nowhere else .*: python3 \\(pid \\d+, uid 65534\\)"));
        qsizetype lines = 0;
        for (const QByteArray& line : m_proxy->log.split('\n'))
            lines += named.match(QString::fromUtf8(line)).hasMatch();
        return lines;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: network namespaces and cgroups need root");
        const QString mount = cgroup2Mount();
        if (mount.isEmpty())
            QSKIP("Skipped: no cgroup version 2 hierarchy is mounted");
        QVERIFY(m_dir.isValid());
        QString whyNot;
        m_machine = NetworkNamespace::create(&whyNot);
        if (!m_machine)
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));
        m_router = NetworkNamespace::create(&whyNot);
        QVERIFY2(m_router, qPrintable(whyNot));
        m_cgroup = mount + QStringLiteral("/quelmo-test-") + m_machine->name();
        QVERIFY2(QDir().mkdir(m_cgroup), qPrintable(m_cgroup));

        const NetworkNamespace& machine = *m_machine;
        const NetworkNamespace& router = *m_router;
        QVERIFY(ip(machine, QStringLiteral("addr add 10.250.0.54/32 dev lo")));
        QVERIFY(ip(machine, QStringLiteral("link add lq0 type veth peer name lq1 netns ") + router.name()));
        for (const QString& command : {QStringLiteral("link set lq0 addrgenmode none"), QStringLiteral("addr add 10.251.0.2/24 dev lq0"),
                                       QStringLiteral("-6 addr add fd00:5158::2/64 dev lq0 nodad"),
                                       QStringLiteral("-6 addr add fe80::2/64 dev lq0 nodad"), QStringLiteral("link set lq0 up"),
                                       QStringLiteral("route replace default via 10.251.0.1"), QStringLiteral("-6 route replace default via fd00:5158::1")})
            QVERIFY2(ip(machine, command), qPrintable(command));
        for (const QString& command : {QStringLiteral("link set lq1 addrgenmode none"), QStringLiteral("addr add 10.251.0.1/24 dev lq1"),
                                       QStringLiteral("addr add 10.251.0.3/24 dev lq1"), QStringLiteral("-6 addr add fd00:5158::1/64 dev lq1 nodad"),
                                       QStringLiteral("-6 addr add fd00:5158::3/64 dev lq1 nodad"),
                                       QStringLiteral("-6 addr add fe80::1/64 dev lq1 nodad"), QStringLiteral("link set lq1 up"),
                                       QStringLiteral("link set lo up")})
            QVERIFY2(ip(router, command), qPrintable(command));
        m_etc = QStringLiteral("/etc/netns/") + machine.name();
        QVERIFY(QDir().mkpath(m_etc));
        writeFile(m_etc + QStringLiteral("/resolv.conf"), "nameserver 10.251.0.1\noptions timeout:2 attempts:1\n");

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs, QStringLiteral("IP:10.250.0.54")), QString());
        machine.runInside([this] { m_neverAnswers = boundUdpSocket(QStringLiteral("127.0.0.1"), 5354); });
        QVERIFY(m_neverAnswers >= 0);
        startPeer(machine, write(QStringLiteral("filter.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
            "setLocal(\"127.0.0.1:5300\")\n"
            "addDOHLocal(\"10.250.0.54:443\", \"%1\", \"%2\", \"/dns-query\", { exactPathMatching = false })\n"
            // Names in never.quelmo.test go to a server that never reads, as names whose own servers are dead.
            "setUDPTimeout(30)\n"
            "newServer({address=\"127.0.0.1:5354\", pool=\"never\"}):setUp()\n"
            "local never = newSuffixMatchNode()\n"
            "never:add(\"never.quelmo.test\")\n"
            "addAction(SuffixMatchNodeRule(never), PoolAction(\"never\"))\n"
            "addAction(AllRule(), SpoofAction({\"%3\"}))\n").arg(m_certs.certFile, m_certs.keyFile, proxied).toUtf8()));
        // Each server answers as itself: one dnsdist per server.
        for (const auto& [v4, v6, answer, more] : {std::tuple{serverA, serverA6, answerA, QStringLiteral("addLocal(\"[fe80::1%lq1]:53\")\n")},
                                                   std::tuple{serverB, serverB6, answerB, QString()}}) {
            startPeer(router, write(QStringLiteral("router%1.conf").arg(answer), QStringLiteral(
                "setSecurityPollSuffix(\"\")\n"
                "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
                "setLocal(\"%1:53\")\n"
                "addLocal(\"[%2]:53\")\n"
                "%4"
                "addAction(AllRule(), SpoofAction({\"%3\"}))\n").arg(v4, v6, answer, more).toUtf8()));
        }
        QVERIFY2(waitUntil([&] { return asker({serverA + QLatin1Char(',') + serverB, name}) == QStringLiteral("from=%1 a=%2\nfrom=%3 a=%4").arg(serverA, answerA, serverB, answerB); }, 20s),
                 qPrintable(asker({serverA + QLatin1Char(',') + serverB, name})));
        QVERIFY(waitUntil([&] { return asker({serverA6, name}) == QStringLiteral("from=%1 a=%2").arg(serverA6, answerA); }, 20s));
        QVERIFY(waitUntil([&] { return asker({linkLocalA + QStringLiteral("%lq0"), name}) == QStringLiteral("from=%1 a=%2").arg(linkLocalA, answerA); }, 20s));
        if (!QStandardPaths::findExecutable(QStringLiteral("musl-gcc")).isEmpty()) {
            m_muslLookup = m_dir.filePath(QStringLiteral("musl_lookup"));
            const CommandOutput built = runCommand(QStringLiteral("musl-gcc"), {QStringLiteral("-static"), QStringLiteral("-o"), m_muslLookup,
                                                                                 write(QStringLiteral("lookup.c"), lookupSource)});
            QVERIFY2(built.ok(), qPrintable(built.output));
        }

        m_proxy = startProxy();
        waitForProxy(*m_proxy);
        QVERIFY(loadRules(antiSpoofRules));
    }

    void cleanupTestCase()
    {
        m_proxy.reset();
        for (auto& peer : m_peers) {
            peer->kill();
            peer->waitForFinished();
        }
        if (m_neverAnswers >= 0)
            ::close(m_neverAnswers);
        if (!m_etc.isEmpty())
            QDir(m_etc).removeRecursively();
        if (!m_cgroup.isEmpty())
            QDir().rmdir(m_cgroup);
    }

    // Every kind of asker gets the proxy's answer, from the server it asked, with the VPN-like
    // rule in place (no answer ever arrives on lo from a foreign address).
    void everyAskerGetsTheProxysAnswerFromItsServer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const auto row = [](const char* title, const QStringList& arguments, const QString& expected) {
            QTest::newRow(title) << arguments << expected;
        };
        const QString fromA = QStringLiteral("from=%1 a=%2").arg(serverA, proxied);
        const QString fromA6 = QStringLiteral("from=%1 a=%2").arg(serverA6, proxied);
        const QString peerA = fromA + QStringLiteral(" peer=") + serverA;
        const QString peerA6 = fromA6 + QStringLiteral(" peer=") + serverA6;
        row("unconnected IPv4", {serverA, name}, fromA);
        row("connected IPv4", {QStringLiteral("-c"), serverA, name}, peerA);
        row("unconnected IPv6", {serverA6, name}, fromA6);
        row("connected IPv6", {QStringLiteral("-c"), serverA6, name}, peerA6);
        row("one IPv4 socket, two servers", {serverA + QLatin1Char(',') + serverB, name},
            fromA + QStringLiteral("\nfrom=%1 a=%2").arg(serverB, proxied));
        row("one IPv6 socket, two servers", {serverA6 + QLatin1Char(',') + serverB6, name},
            fromA6 + QStringLiteral("\nfrom=%1 a=%2").arg(serverB6, proxied));
        row("SO_BINDTODEVICE IPv4", {QStringLiteral("-b"), QStringLiteral("lq0"), serverA, name}, fromA);
        row("IP_UNICAST_IF", {QStringLiteral("-u"), QStringLiteral("lq0"), serverA, name}, fromA);
        row("bind, connect, unbind IPv4", {QStringLiteral("-r"), QStringLiteral("lq0"), serverA, name}, peerA);
        row("SO_BINDTODEVICE IPv6", {QStringLiteral("-b"), QStringLiteral("lq0"), serverA6, name}, fromA6);
        row("IPV6_UNICAST_IF", {QStringLiteral("-u"), QStringLiteral("lq0"), serverA6, name}, fromA6);
        row("bind, connect, unbind IPv6", {QStringLiteral("-r"), QStringLiteral("lq0"), serverA6, name}, peerA6);
        // Each server's answer from that server, also from a socket held to a device.
        const QString twoServers = QStringLiteral("\nfrom=%1 a=%2");
        row("SO_BINDTODEVICE IPv4, two servers", {QStringLiteral("-b"), QStringLiteral("lq0"), serverA + QLatin1Char(',') + serverB, name},
            fromA + twoServers.arg(serverB, proxied));
        row("IP_UNICAST_IF, two servers", {QStringLiteral("-u"), QStringLiteral("lq0"), serverA + QLatin1Char(',') + serverB, name},
            fromA + twoServers.arg(serverB, proxied));
        row("SO_BINDTODEVICE IPv6, two servers", {QStringLiteral("-b"), QStringLiteral("lq0"), serverA6 + QLatin1Char(',') + serverB6, name},
            fromA6 + twoServers.arg(serverB6, proxied));
        row("IPV6_UNICAST_IF, two servers", {QStringLiteral("-u"), QStringLiteral("lq0"), serverA6 + QLatin1Char(',') + serverB6, name},
            fromA6 + twoServers.arg(serverB6, proxied));
        // A link-local server: the scope id's device stays in the route lookup.
        const QString fromLinkLocal = QStringLiteral("from=%1 a=%2").arg(linkLocalA, proxied);
        row("sendto with a scope id", {linkLocalA + QStringLiteral("%lq0"), name}, fromLinkLocal);
        row("connect with a scope id", {QStringLiteral("-c"), linkLocalA + QStringLiteral("%lq0"), name},
            fromLinkLocal + QStringLiteral(" peer=") + linkLocalA);
        // A malformed query is answered by the proxy (FORMERR), never passed on to the server
        // it was sent to, which would answer it unfiltered.
        row("a byte after the question", {QStringLiteral("-x"), serverA, name}, QStringLiteral("from=%1 a=rcode1").arg(serverA));
        row("a byte after the question, connected", {QStringLiteral("-x"), QStringLiteral("-c"), serverA6, name},
            QStringLiteral("from=%1 a=rcode1 peer=%1").arg(serverA6));
        // The proxy's own queries to its bootstrap servers are left alone.
        row("the proxy's exempting mark", {QStringLiteral("-m"), QStringLiteral("0x71646e73"), serverA, name},
            QStringLiteral("from=%1 a=%2").arg(serverA, answerA));
    }
    void everyAskerGetsTheProxysAnswerFromItsServer()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        if (!m_proxy)
            QSKIP("no proxy");
        // A first miss goes to the resolver over a new TLS connection, which a machine busy with
        // the whole suite has taken more than the asker's usual 3 s for.
        QCOMPARE(asker(QStringList{QStringLiteral("-t"), QStringLiteral("15000")} + arguments), expected);
    }

    // The system's own tools: glibc's resolver and the usual command-line askers, which drop an
    // answer from an address they did not ask.
    void systemToolsGetTheProxysAnswer()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        const CommandOutput getent = runIn(*m_machine, QStringLiteral("getent"), {QStringLiteral("ahostsv4"), name});
        QCOMPARE(getent.output.section(QLatin1Char(' '), 0, 0).trimmed(), proxied);
        for (const QString& server : {serverA, serverA6}) {
            const CommandOutput kdig = runIn(*m_machine, QStringLiteral("kdig"), {QLatin1Char('@') + server, name, QStringLiteral("A"),
                                                                                  QStringLiteral("+short"), QStringLiteral("+retry=0")});
            QCOMPARE(kdig.output.trimmed(), proxied);
            if (QFile::exists(QStringLiteral("/usr/bin/dig"))) {
                const CommandOutput dig = runIn(*m_machine, QStringLiteral("dig"), {QLatin1Char('@') + server, name, QStringLiteral("A"),
                                                                                    QStringLiteral("+short"), QStringLiteral("+tries=1")});
                QCOMPARE(dig.output.trimmed(), proxied);
            }
        }
    }

    // Whatever a local user sends to a server's port 53 is answered by the proxy and never
    // reaches that server: not a datagram of another protocol (which would go past that user's
    // own firewall), not a query whose header counts more questions than it holds (which the
    // server would answer, the blocked name's real address included). The log names the program
    // that sent what is not DNS.
    void whatAUserSendsToPort53IsAnsweredHereAndGoesNowhereElse_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("notDns");
        using namespace dnstest;
        const QByteArray question = dnstest::name("blocked.quelmo.test") + u16(1) + u16(1);
        const QString unconnected = QStringLiteral("unconnected"), connected = QStringLiteral("connected");
        const QString formErr = QStringLiteral("rcode1");
        QTest::newRow("WireGuard handshake initiation") << serverA << unconnected << wireGuardInitiation() << formErr << true;
        QTest::newRow("WireGuard keepalive, connected IPv6") << serverA6 << connected << wireGuardKeepalive() << formErr << true;
        QTest::newRow("five bytes") << serverA << unconnected << bytes({1, 2, 3, 4, 5}) << QStringLiteral("empty") << true;
        const auto counting = [&](int questions) { return header(0x5158, 0x01, 0, questions, 0); };
        QTest::newRow("two questions counted, one there") << serverA << unconnected << counting(2) + question << formErr << false;
        QTest::newRow("two questions counted, the second cut short") << serverA << unconnected << counting(2) + question + question.first(5) << formErr << false;
        QTest::newRow("two questions counted, trailing bytes") << serverA << unconnected << counting(2) + question + bytes({7, 'g', 'a', 'r'}) << formErr << false;
        QTest::newRow("two questions counted, one there, connected IPv6") << serverA6 << connected << counting(2) + question << formErr << false;
        QTest::newRow("three questions counted, one there") << serverA << unconnected << counting(3) + question << formErr << false;
        QTest::newRow("three questions counted, trailing bytes, IPv6") << serverA6 << unconnected << counting(3) + question + bytes({0, 0}) << formErr << false;
        QTest::newRow("65535 questions counted, one there") << serverA << unconnected << counting(0xFFFF) + question << formErr << false;
        QTest::newRow("65535 questions counted, trailing bytes, connected") << serverA << connected << counting(0xFFFF) + question + bytes({1, 2, 3}) << formErr << false;
    }
    void whatAUserSendsToPort53IsAnsweredHereAndGoesNowhereElse()
    {
        QFETCH(QString, server);
        QFETCH(QString, how);
        QFETCH(QByteArray, datagram);
        QFETCH(QString, expected);
        QFETCH(bool, notDns);
        if (!m_proxy)
            QSKIP("no proxy");
        const qint64 before = reachedTheRouter();
        QVERIFY(before >= 0);
        const CommandOutput sent = pythonAsNobody(sendScript, {server, how, QString::fromLatin1(datagram.toHex())});
        QCOMPARE(sent.output.trimmed(), expected);
        QCOMPARE(reachedTheRouter() - before, 0);
        if (notDns)
            QVERIFY2(waitUntil([&] { return namedNobodysPython() == 1; }, 10s), m_proxy->log.constData());
    }

    // User nobody's 150 sockets, each sending what is not DNS to 8 servers at once: every
    // datagram is answered, none reaches a server, the proxy keeps the descriptors it had, says
    // who sent them once, and a fresh look-up right after is answered.
    void aUsersFloodLeavesTheProxyItsDescriptorsAndItsAnswers()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        const qint64 pid = m_proxy->process.processId();
        const std::optional<int> limit = test::unitDescriptorLimit(QStringLiteral(QUELMO_DNSPROXY_UNIT));
        QVERIFY2(limit, "the unit sets no LimitNOFILE");
        const int descriptorsBefore = openDescriptors(pid);
        const qint64 residentBefore = residentKiB(pid);
        const qint64 reachedBefore = reachedTheRouter();
        QVERIFY(reachedBefore >= 0);
        QStringList servers{serverA, serverB};
        for (int i = 1; i <= 6; ++i)
            servers << QStringLiteral("10.252.0.%1").arg(i);

        QProcess flood;
        flood.start(QStringLiteral("sh"), inCgroup(*m_machine, QStringLiteral("setpriv")) + QStringList{
            QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
            QStringLiteral("-c"), QString::fromUtf8(floodScript), servers.join(QLatin1Char(',')), QString::fromLatin1(wireGuardInitiation().toHex())});
        const QString said = line(flood);
        // Read while its 150 sockets are still open.
        const int descriptorsDuring = openDescriptors(pid);
        const qint64 residentDuring = residentKiB(pid);
        const bool running = m_proxy->process.state() == QProcess::Running;
        QElapsedTimer asked;
        asked.start();
        const QString fresh = asker({QStringLiteral("-t"), QStringLiteral("15000"), serverA, QStringLiteral("fresh-after-flood.quelmo.test")});
        const qint64 answeredIn = asked.elapsed();
        flood.write("done\n");
        flood.closeWriteChannel();
        QVERIFY(flood.waitForFinished(30000));
        qInfo("flood: %s; proxy descriptors %d before, %d after (limit %d); resident %lld KiB before, %lld KiB after; "
              "a fresh look-up: %s in %lld ms",
              qPrintable(said), descriptorsBefore, descriptorsDuring, *limit, residentBefore, residentDuring, qPrintable(fresh), answeredIn);

        QVERIFY2(running, m_proxy->log.right(4000).constData());
        QCOMPARE(said.section(QLatin1Char(' '), 1, 1), QStringLiteral("answered=1200"));
        QCOMPARE(reachedTheRouter() - reachedBefore, 0);
        // The flood holds nothing of the proxy's: a few more at most, a connection renewed meanwhile.
        QVERIFY2(descriptorsDuring <= descriptorsBefore + 8 && descriptorsDuring < *limit,
                 qPrintable(QStringLiteral("%1 descriptors, %2 before").arg(descriptorsDuring).arg(descriptorsBefore)));
        QCOMPARE(fresh, QStringLiteral("from=%1 a=%2").arg(serverA, proxied));
        QVERIFY2(namedNobodysPython() == 1, m_proxy->log.right(4000).constData());
    }

    // One user floods the proxy with names nobody answers while another asks a fresh and a cached
    // name each second from a socket on 0.0.0.0:40000: every one of the other user's names is
    // answered, and the state says serving, never failed, never from the fallback, all through
    // the flood and for 10 s after it. Whose a query is comes from the socket that sent it, in
    // the datagram's own family: an IPv6-only socket on the same port is another asker. A flood
    // faster than the proxy reads overflows the flood's own queue, never the other user's.
    void anotherUsersNamesAreAnsweredThroughAFlood_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("perSecond");
        // Faster than the proxy reads: its queues overflow.
        QTest::addColumn<bool>("overflows");
        QTest::newRow("IPv6 from the other user's IPv4 port") << serverA6 << 40000 << 1000 << false;
        QTest::newRow("14 k a second") << serverB << 0 << 14000 << false;
        QTest::newRow("50 k a second") << serverB << 0 << 50000 << false;
        QTest::newRow("as fast as one socket sends") << serverB << 0 << 1000000 << true;
    }
    void anotherUsersNamesAreAnsweredThroughAFlood()
    {
        QFETCH(QString, server);
        QFETCH(int, port);
        QFETCH(int, perSecond);
        QFETCH(bool, overflows);
        if (!m_proxy)
            QSKIP("no proxy");
        constexpr int floodSeconds = 15;
        const qint64 droppedBefore = droppedDatagrams();
        const QString tag = QString::number(++m_floods);
        QProcess victim;
        victim.setProcessChannelMode(QProcess::MergedChannels);
        victim.start(QStringLiteral("sh"), inCgroup(*m_machine, QStringLiteral("python3"))
                                               + QStringList{QStringLiteral("-c"), QString::fromUtf8(victimScript), serverA, QStringLiteral("40000"),
                                                             tag, QString::number(floodSeconds + 5), proxied});
        QCOMPARE(line(victim), QStringLiteral("bound"));
        QTest::qWait(2000);
        QProcess flood;
        flood.setProcessChannelMode(QProcess::MergedChannels);
        flood.start(QStringLiteral("sh"), inCgroup(*m_machine, QStringLiteral("setpriv")) + QStringList{
            QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"),
            QStringLiteral("-c"), QString::fromUtf8(neverAnsweredScript), server, QString::number(port), tag, QString::number(perSecond),
            QString::number(floodSeconds)});
        // The state as the window reads it, through the flood and 10 s after it.
        QStringList states;
        int samples = 0;
        const auto sample = [&] {
            const std::optional<ProviderState> now = state(*m_proxy);
            ++samples;
            if (!now || now->status != ProviderState::Status::Serving || now->fallback)
                states << (now ? QStringLiteral("%1 fallback=%2: %3").arg(int(now->status)).arg(now->fallback).arg(now->reason) : QStringLiteral("none"));
        };
        // Another tool's table comes and goes every 2 s: each change has the capture probed, in the flood.
        for (int i = 0; flood.state() != QProcess::NotRunning; ++i) {
            sample();
            if (i % 4 == 3)
                m_machine->run(QStringLiteral("nft"), {QStringLiteral("-f"), write(QStringLiteral("poke.nft"), "table inet poke {}\ndelete table inet poke\n")});
            flood.waitForFinished(500);
        }
        const QString flooded = QString::fromUtf8(flood.readAll()).trimmed();
        QElapsedTimer after;
        after.start();
        while (after.elapsed() < 10000) {
            sample();
            QTest::qWait(500);
        }
        const QString said = line(victim);
        QVERIFY2(victim.waitForFinished(30000) || victim.state() == QProcess::NotRunning, qPrintable(said));
        const qint64 dropped = droppedDatagrams() - droppedBefore;
        qInfo("flood: %s; the other user: %s; %d of %d samples of the state not serving; %lld datagrams dropped", qPrintable(flooded),
              qPrintable(said), int(states.size()), samples, dropped);
        QVERIFY2(flooded.startsWith(QLatin1String("sent=")), qPrintable(flooded));
        QVERIFY2(states.isEmpty(), qPrintable(states.join(u'\n')));
        if (overflows)
            QVERIFY2(dropped > 0, "the flood never overflowed the proxy's queues");
        // One lost of all at most: a datagram the kernel dropped on a busy machine is not the proxy's doing.
        const int asked = 2 * (floodSeconds + 5);
        const QRegularExpressionMatch answered = QRegularExpression(QStringLiteral("^answered=(\\d+) of (\\d+)")).match(said);
        QVERIFY2(answered.hasMatch() && answered.captured(2).toInt() == asked && answered.captured(1).toInt() >= asked - 1,
                 qPrintable(said + u'\n' + QString::fromUtf8(m_proxy->log.right(3000))));
    }

    // The service manager hears "ready" once the capture is placed; what waits for name
    // resolution (and logins) waits for that.
    void readyOnceTheCaptureIsPlaced()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        QVERIFY2(waitUntil([&] { return m_proxy->manager.heard("READY=1"); }, 30s), m_proxy->log.constData());
        QVERIFY(programsAttached());
        QVERIFY(tablePlaced());
    }

    // Once its programs are loaded, the daemon that parses the network's DNS and DoH data holds
    // neither CAP_BPF nor CAP_PERFMON, in any thread; switched off and on, it attaches them again
    // with what it kept.
    void theLoadingPrivilegesAreGoneAndTheCaptureStillComesBack()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        const qint64 pid = m_proxy->process.processId();
        constexpr quint64 loading = (1ull << 38) | (1ull << 39); // CAP_PERFMON, CAP_BPF
        constexpr quint64 netAdmin = 1ull << 12;
        for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
            const std::optional<quint64> held = test::heldCapabilities(pid, set);
            QVERIFY2(held && (*held & loading) == 0, set);
        }
        QVERIFY((test::heldCapabilities(pid, "CapEff").value_or(0) & netAdmin) != 0);

        SystemConfigStore store(m_dir.filePath(QStringLiteral("system")));
        store.saveNow(SystemConfigKind::DNSProxy, {false, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")});
        QVERIFY2(waitUntil([&] { return !programsAttached() && !tablePlaced(); }, 30s), m_proxy->log.constData());
        m_proxy->log.clear();
        store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")});
        QVERIFY2(waitUntil([&] { return m_proxy->log.contains("DNS queries are brought to the proxy at the socket layer") && serving(*m_proxy); }, 30s),
                 m_proxy->log.constData());
        QCOMPARE(asker({QStringLiteral("-t"), QStringLiteral("15000"), QStringLiteral("-c"), serverA, name}),
                 QStringLiteral("from=%1 a=%2 peer=%1").arg(serverA, proxied));
    }

    // A socket of another network namespace (a container's) in the same cgroup is left alone.
    void anotherNamespacesSocketsAreLeftAlone()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        QCOMPARE(asker({serverA, name}, m_router.get()), QStringLiteral("from=%1 a=%2").arg(serverA, answerA));
        QCOMPARE(asker({serverA6, name}, m_router.get()), QStringLiteral("from=%1 a=%2").arg(serverA6, answerA));
    }

    // The usual askers of a link-local server (its scope id given with each datagram) get the
    // proxy's answer from that server.
    void linkLocalServersAreAnswered_data()
    {
        QTest::addColumn<QString>("script");
        const QString server = linkLocalA + QStringLiteral("%lq0");
        QTest::newRow("kdig") << QStringLiteral("kdig @%1 %2 A +short +retry=0 +timeout=15").arg(server, name);
        QTest::newRow("python sendto") << QStringLiteral(
            "python3 -c \"import socket\n"
            "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\ns.settimeout(15)\n"
            "s.sendto(bytes.fromhex('51580100000100000000000003777777067175656c6d6f04746573740000010001'), ('%1', 53, 0, socket.if_nametoindex('lq0')))\n"
            "print(socket.inet_ntoa(s.recv(512)[-4:]))\"").arg(linkLocalA);
        // musl asks its name servers from one unconnected socket.
        QTest::newRow("musl") << QStringLiteral("printf 'nameserver %s\\noptions timeout:15 attempts:1\\n' '%1' > %2 && mount --bind %2 /etc/resolv.conf && %3 %4")
                                     .arg(server, m_dir.filePath(QStringLiteral("resolv-linklocal.conf")), m_muslLookup, name);
        QTest::newRow("dnsmasq server=") << QStringLiteral(
            "dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --pid-file= --bind-interfaces --listen-address=127.0.0.1 "
            "--port=5301 --server=%1 & until ss -Hlun 'sport = :5301' | grep -q .; do sleep 0.1; done; "
            "kdig @127.0.0.1 -p 5301 %2 A +short +retry=0 +timeout=15; kill $!").arg(server, name);
    }
    void linkLocalServersAreAnswered()
    {
        QFETCH(QString, script);
        if (!m_proxy)
            QSKIP("no proxy");
        if (script.contains(QLatin1String("musl_lookup")) && m_muslLookup.isEmpty())
            QSKIP("musl-gcc is not installed (musl-tools)");
        QCOMPARE(runIn(*m_machine, QStringLiteral("sh"), {QStringLiteral("-c"), script}).output.trimmed(), proxied);
    }

    // A socket connected before the proxy started (to a server beside the anti-spoofing rule,
    // which drops what the table alone would bring back) is ended at attach; the new one its
    // program opens, as resolver libraries do, is captured.
    void aSocketConnectedBeforeTheProgramsIsEndedAtAttach()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        m_proxy->process.terminate();
        QVERIFY(m_proxy->process.waitForFinished(20000));
        auto keeper = startKeeper(serverA);
        QVERIFY(line(*keeper).startsWith(QLatin1String("port=")));
        QCOMPARE(ask(*keeper), answerA);
        m_proxy = startProxy();
        waitForProxy(*m_proxy);
        QCOMPARE(ask(*keeper), QStringLiteral("ended ") + proxied);
        QCOMPARE(ask(*keeper), proxied);
        keeper->closeWriteChannel();
        QVERIFY(keeper->waitForFinished());
    }

    // A socket kept connected while the proxy served, through a stop, a start, a kill and a start
    // again, is answered by its real server or the proxy, or ended so its program opens a new one:
    // never refused for good. Its alias is never a port any user could bind to answer in the
    // proxy's place.
    void aSocketConnectedWhileServedOutlivesNoProxy()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        auto keeper = startKeeper(serverA);
        const QString port = line(*keeper).section(QLatin1Char('='), 1);
        QVERIFY(!port.isEmpty());
        QCOMPARE(ask(*keeper), proxied);
        const QString peer = m_machine->run(QStringLiteral("ss"), {QStringLiteral("-Hun"), QStringLiteral("state"), QStringLiteral("established"),
                                                                   QStringLiteral("sport = :") + port})
                                 .output.simplified()
                                 .section(QLatin1Char(' '), -1);
        QVERIFY2(peer.contains(QLatin1Char(':')), qPrintable(peer));

        m_proxy->process.terminate();
        QVERIFY(m_proxy->process.waitForFinished(20000));
        QVERIFY2(!nobodyCanBind(peer), qPrintable(peer));
        QCOMPARE(ask(*keeper), QStringLiteral("ended ") + answerA);

        m_proxy = startProxy();
        waitForProxy(*m_proxy);
        QCOMPARE(ask(*keeper), QStringLiteral("ended ") + proxied);
        // Killed, so nothing of it ends its sockets: the next start does, or answers them.
        ::kill(pid_t(m_proxy->process.processId()), SIGKILL);
        QVERIFY(m_proxy->process.waitForFinished());
        m_proxy = startProxy();
        waitForProxy(*m_proxy);
        const QString afterRestart = ask(*keeper);
        QVERIFY2(afterRestart == proxied || afterRestart == QStringLiteral("ended ") + proxied, qPrintable(afterRestart));
        keeper->closeWriteChannel();
        QVERIFY(keeper->waitForFinished());
    }

    // Killed outright: the programs go with the daemon, as the kernel's state shows once it is
    // gone; once the unit's stop command removed the table, the servers answer themselves at
    // once, each query within a second of its sending. (Starting the stop command and the askers
    // is the machine's time, not the capture's.)
    void aKilledDaemonTakesItsProgramsAlong()
    {
        if (!m_proxy)
            QSKIP("no proxy");
        QVERIFY(m_proxy->process.state() == QProcess::Running);
        QVERIFY(programsAttached());
        ::kill(pid_t(m_proxy->process.processId()), SIGKILL);
        QVERIFY(m_proxy->process.waitForFinished());
        QVERIFY2(waitUntil([&] { return !programsAttached(); }, 10s),
                 qPrintable(runCommand(QStringLiteral("bpftool"), {QStringLiteral("cgroup"), QStringLiteral("show"), m_cgroup}).output));
        const CommandOutput released = m_machine->run(builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"),
                                                      {QStringLiteral("--config"), m_proxy->config, QStringLiteral("--release-capture")});
        QVERIFY2(released.ok(), qPrintable(released.output));
        QVERIFY(!tablePlaced());
        const QStringList withinASecond{QStringLiteral("-t"), QStringLiteral("1000")};
        QCOMPARE(asker(withinASecond + QStringList{serverA, name}), QStringLiteral("from=%1 a=%2").arg(serverA, answerA));
        QCOMPARE(asker(withinASecond + QStringList{QStringLiteral("-c"), serverA6, name}), QStringLiteral("from=%1 a=%2 peer=%1").arg(serverA6, answerA));
        m_proxy.reset();
    }

    // Where the programs cannot attach, the table alone captures, as before, and the log says so.
    void whereProgramsCannotAttachTheTableCaptures()
    {
        if (!m_machine)
            QSKIP("no machine");
        QVERIFY(loadRules("delete table inet antispoof\n"));
        auto proxy = startProxy(m_dir.path());
        // The state file may still say what the earlier proxy left: wait for this one's own word too.
        QVERIFY2(waitUntil([&] { return proxy->log.contains("cannot be brought to the proxy at the socket layer") && serving(*proxy); }, 30s),
                 proxy->log.constData());
        const CommandOutput getent = runIn(*m_machine, QStringLiteral("getent"), {QStringLiteral("ahostsv4"), name});
        QCOMPARE(getent.output.section(QLatin1Char(' '), 0, 0).trimmed(), proxied);
        QCOMPARE(asker({QStringLiteral("-c"), serverA, name}), QStringLiteral("from=%1 a=%2 peer=%1").arg(serverA, proxied));
    }

    // With nobody protected there is nothing to place: ready at once, nothing placed.
    void readyWhenNobodyIsProtected()
    {
        if (!m_machine)
            QSKIP("no machine");
        auto proxy = startProxy({}, false);
        QVERIFY2(waitUntil([&] { return proxy->manager.heard("READY=1"); }, 30s), proxy->log.constData());
        QVERIFY(!programsAttached());
        QVERIFY(!tablePlaced());
    }
};

QTEST_GUILESS_MAIN(SocketCaptureTest)
#include "tst_socketcapture.moc"
