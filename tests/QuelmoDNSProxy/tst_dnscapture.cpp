// The DNS proxy capturing a machine's DNS, one machine per setup: a network namespace of the
// test's own whose only way out leads nowhere, with its own /etc/resolv.conf (ip netns exec
// mounts it over the real one for every process it starts). dnsdist plays the network's
// "router", answering every name unfiltered, and the filtering resolver (DoH on 10.250.0.54),
// which refuses blocked.quelmo.test. A router known only by its IPv6 link-local address sits in a
// namespace of its own behind a veth pair, as a home router does.
#include "CapturingProxySettings.h"
#include "NetworkNamespace.h"
#include "DnsPeers.h"
#include "DnsTestMessages.h"
#include "ProcessStats.h"
#include "ProviderState.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <CaptureCheck.h>
#include <DnsCapture.h>
#include <UdpFlow.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

// Builds `machine` with `resolvConf`, skipping the test where namespaces cannot be made and
// failing it where they can but the rest of the machine could not be set up. A macro, since
// QSKIP ends only the function it is written in.
#define MAKE_MACHINE_OR_SKIP(machine, resolvConf)                                                  \
    do {                                                                                           \
        const QString whyNot = makeMachine(machine, resolvConf);                                   \
        if (!(machine).ns)                                                                         \
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));                               \
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));                                            \
    } while (false)

namespace {

const QString routerV4 = QStringLiteral("10.250.0.53");
const QString routerV6 = QStringLiteral("fd00:5157::53");
const QString blocked = QStringLiteral("blocked.quelmo.test");
const QString unfiltered = QStringLiteral("192.0.2.10");
// The machine's own addresses on its link (NetworkNamespace gives them).
const QString ownV4 = QStringLiteral("10.250.0.1");
const QString ownV6 = QStringLiteral("fd00:5157::1");
// The link-local router, as the machine names it.
const QString linkLocalRouter = QStringLiteral("fe80::53%lq0");
const QString table = QStringLiteral("quelmo_dnsproxy");

// A socket of the machine's whose source port never changes, as a long-lived resolver keeps
// one: its queries to a server are one flow, one conntrack entry, for as long as it asks.
struct AskerOptions {
    std::optional<quint32> mark;
    bool ipv6 = false;
    std::optional<uid_t> owner; // the user whose program it stands for (firewall rules match it)
};
class FixedPortAsker {
public:
    using Options = AskerOptions;
    FixedPortAsker(const NetworkNamespace& ns, quint16 port, Options options = {}) : m_port(port), m_ipv6(options.ipv6)
    {
        ns.runInside([&] {
            // Firewall rules match the file system uid of the socket's creator.
            const int fsuid = options.owner ? ::setfsuid(*options.owner) : -1;
            m_fd = ::socket(m_ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (options.owner)
                ::setfsuid(uid_t(fsuid));
            if (options.mark)
                ::setsockopt(m_fd, SOL_SOCKET, SO_MARK, &*options.mark, sizeof *options.mark);
            const UdpEndpoint local = UdpEndpoint::from(QHostAddress(m_ipv6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4), port);
            if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        });
    }
    ~FixedPortAsker()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    // The answer's status ("NOERROR", "REFUSED", …), or "no answer".
    QString ask(const QString& server, const QString& name)
    {
        send(server, name);
        return answer();
    }
    // The two halves of `ask`, for an answer that is to be awaited later.
    void send(const QString& server, const QString& name)
    {
        const QByteArray query = dnstest::query(++m_id, name.toLatin1());
        const UdpEndpoint to = UdpEndpoint::from(QHostAddress(server), 53);
        ::sendto(m_fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    }
    QString answer(int timeoutMs = 1000)
    {
        const int id = m_id;
        QDeadlineTimer deadline(timeoutMs);
        pollfd readable{m_fd, POLLIN, 0};
        while (::poll(&readable, 1, int(deadline.remainingTime())) > 0) {
            char reply[1500];
            const ssize_t size = ::recv(m_fd, reply, sizeof reply, 0);
            if (size >= 4 && ((quint8(reply[0]) << 8) | quint8(reply[1])) == id) {
                static const char* const names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
                const int rcode = reply[3] & 0x0f;
                return rcode < 6 ? QLatin1String(names[rcode]) : QString::number(rcode);
            }
        }
        return QStringLiteral("no answer");
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    bool m_ipv6 = false;
    int m_id = 0;
};

} // namespace

class DnsCaptureTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    QString m_dnsdistConfig;
    int m_runs = 0;

    static void stopProcess(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // One machine: its namespace, its resolv.conf and its peers.
    struct Machine {
        std::unique_ptr<NetworkNamespace> ns;
        std::unique_ptr<NetworkNamespace> linkRouter; // the router behind the link-local address
        QString etc;
        QProcess dnsdist;
        QProcess linkDnsdist;
        QProcess dnsmasq;
        ~Machine()
        {
            for (QProcess* process : {&dnsmasq, &linkDnsdist, &dnsdist}) {
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished();
                }
            }
            if (!etc.isEmpty())
                QDir(etc).removeRecursively();
        }
    };

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil(condition, timeout);
    }
    QString write(const QString& name, const QByteArray& text) { return writeFile(m_dir.filePath(name), text); }

    // The system resolver's answer (getaddrinfo, as every program gets it), or empty.
    static QString lookUp(const Machine& machine, const QString& name)
    {
        const CommandOutput out = machine.ns->run(QStringLiteral("getent"), {QStringLiteral("ahostsv4"), name});
        return out.ok() ? out.output.section(QLatin1Char(' '), 0, 0).trimmed() : QString();
    }
    // A program asking `server` itself: its answer, or the status when there is none.
    static QString ask(const Machine& machine, const QString& server, const QString& name)
    {
        return askFrom(*machine.ns, server, 53, name);
    }
    static QString askFrom(const NetworkNamespace& ns, const QString& server, quint16 port, const QString& name, int timeout = 3)
    {
        const QString out = ns.run(QStringLiteral("kdig"), {QLatin1Char('@') + server, QStringLiteral("-p"), QString::number(port), name,
                                                            QStringLiteral("A"), QStringLiteral("+retry=0"),
                                                            QStringLiteral("+timeout=%1").arg(timeout)})
                                .output;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            if (line.startsWith(name + QLatin1Char('.')) && line.contains(QLatin1String("\tA\t")))
                return line.section(QLatin1Char('\t'), -1).trimmed();
        }
        const qsizetype status = out.indexOf(QLatin1String("status: "));
        return status < 0 ? QStringLiteral("no answer") : out.mid(status + 8).section(QLatin1Char(';'), 0, 0);
    }
    // The proxy's table as nft lists it, or empty.
    static QString captureRules(const Machine& machine)
    {
        const CommandOutput out = machine.ns->run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), table});
        return out.ok() ? out.output : QString();
    }
    static bool ipInside(const NetworkNamespace& ns, const QString& command)
    {
        return runCommand(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns.name()} + command.split(QLatin1Char(' '))).ok();
    }

    // A router in a namespace of its own, reached over a veth pair and known to the machine only
    // by its link-local address fe80::53 (on the machine's link lq0); it answers every name
    // unfiltered. "" when it is up, else why not.
    QString addLinkLocalRouter(Machine& machine)
    {
        QString whyNot;
        machine.linkRouter = NetworkNamespace::create(&whyNot);
        if (!machine.linkRouter)
            return whyNot;
        const NetworkNamespace& router = *machine.linkRouter;
        const bool linked =
            ipInside(*machine.ns, QStringLiteral("link add lq0 type veth peer name lq1 netns ") + router.name()) &&
            // Fixed addresses without duplicate detection: usable at once.
            ipInside(*machine.ns, QStringLiteral("link set lq0 addrgenmode none")) &&
            ipInside(router, QStringLiteral("link set lq1 addrgenmode none")) &&
            ipInside(*machine.ns, QStringLiteral("-6 addr add fe80::2/64 dev lq0 nodad")) &&
            ipInside(router, QStringLiteral("-6 addr add fe80::53/64 dev lq1 nodad")) &&
            ipInside(*machine.ns, QStringLiteral("link set lq0 up")) && ipInside(router, QStringLiteral("link set lq1 up"));
        if (!linked)
            return QStringLiteral("cannot link the router's namespace");
        const QString config = write(QStringLiteral("linkrouter.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
            "setLocal(\"[::]:53\")\n"
            "addAction(AllRule(), SpoofAction({\"%1\"}))\n").arg(unfiltered).toUtf8());
        machine.linkDnsdist.setProcessChannelMode(QProcess::MergedChannels);
        machine.linkDnsdist.start(QStringLiteral("ip"), router.execPrefix() + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"),
                                                                                         QStringLiteral("--disable-syslog"), QStringLiteral("-C"), config});
        if (!waitFor([&] { return ask(machine, linkLocalRouter, QStringLiteral("www.quelmo.test")) == unfiltered; }, 20s))
            return QStringLiteral("the link-local router did not answer: ") + QString::fromLocal8Bit(machine.linkDnsdist.readAll());
        return {};
    }

    // A machine with the router and the filtering resolver; "" when it is up, else why not.
    QString makeMachine(Machine& machine, const QByteArray& resolvConf)
    {
        QString whyNot;
        machine.ns = NetworkNamespace::create(&whyNot);
        if (!machine.ns)
            return whyNot;
        for (const QString& address : {routerV4 + QStringLiteral("/32"), QStringLiteral("10.250.0.54/32")}) {
            if (!runCommand(QStringLiteral("ip"), {QStringLiteral("-n"), machine.ns->name(), QStringLiteral("addr"), QStringLiteral("add"),
                                                   address, QStringLiteral("dev"), QStringLiteral("lo")})
                     .ok())
                return QStringLiteral("cannot add %1").arg(address);
        }
        if (!runCommand(QStringLiteral("ip"), {QStringLiteral("-n"), machine.ns->name(), QStringLiteral("-6"), QStringLiteral("addr"),
                                               QStringLiteral("add"), routerV6 + QStringLiteral("/128"), QStringLiteral("dev"),
                                               QStringLiteral("lo"), QStringLiteral("nodad")})
                 .ok())
            return QStringLiteral("cannot add %1").arg(routerV6);
        machine.etc = QStringLiteral("/etc/netns/") + machine.ns->name();
        QDir().mkpath(machine.etc);
        QFile resolv(machine.etc + QStringLiteral("/resolv.conf"));
        if (!resolv.open(QIODevice::WriteOnly) || resolv.write(resolvConf) < 0)
            return QStringLiteral("cannot write %1").arg(resolv.fileName());
        resolv.close();

        machine.dnsdist.setProcessChannelMode(QProcess::MergedChannels);
        machine.dnsdist.start(QStringLiteral("ip"), machine.ns->execPrefix()
                                                        + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"),
                                                                      QStringLiteral("--disable-syslog"), QStringLiteral("-C"), m_dnsdistConfig});
        if (!waitFor([&] { return ask(machine, routerV4, QStringLiteral("www.quelmo.test")) == unfiltered; }, 20s))
            return QStringLiteral("dnsdist did not answer: ") + QString::fromLocal8Bit(machine.dnsdist.readAll());
        return {};
    }

    struct Proxy {
        QProcess process;
        QString config;
        QString stateFile;
        QByteArray log;
        ~Proxy() { stopProcess(process); }
    };
    // The proxy's settings for one run: it captures the machine's DNS with its table alone (its
    // socket-layer programs get a folder that is no cgroup, so they never touch the host's
    // cgroups; they have tests of their own).
    void configure(Proxy& proxy, const QString& extra = {})
    {
        // A folder that is no cgroup, so the programs never attach.
        const auto files = proxytest::writeCapturingProxySettings(m_dir.path(), ++m_runs, m_certs.caFile,
                                                                  "captureCgroup=" + m_dir.filePath(QStringLiteral("lib")).toUtf8() + '\n' + extra.toUtf8());
        QVERIFY(!files.config.isEmpty());
        proxy.config = files.config;
        proxy.stateFile = files.stateFile;
    }
    // Loads `firewall` (it flushes the ruleset) with the proxy held still, and `gap` asks the
    // router meanwhile: a flow begun while the table is missing. Its answer, or why nft failed.
    static QString askDuringAReload(const Proxy& proxy, const Machine& machine, const QString& firewall, FixedPortAsker& gap)
    {
        const pid_t pid = pid_t(proxy.process.processId());
        if (::kill(pid, SIGSTOP) != 0)
            return QStringLiteral("the proxy could not be held");
        const CommandOutput loaded = machine.ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), firewall});
        const QString inTheGap = gap.ask(routerV4, blocked);
        ::kill(pid, SIGCONT);
        return loaded.ok() ? inTheGap : QStringLiteral("nft failed: ") + loaded.output;
    }
    // `wrapper`: a command that runs the proxy (as withoutNetAdmin() gives).
    void start(Proxy& proxy, const Machine& machine, const QStringList& wrapper = {})
    {
        proxy.process.setProcessChannelMode(QProcess::MergedChannels);
        connect(&proxy.process, &QProcess::readyRead, this, [&proxy] { proxy.log += proxy.process.readAll(); });
        // Said in every failure's output: a proxy that ended early, and how.
        connect(&proxy.process, &QProcess::finished, this, [&proxy](int code, QProcess::ExitStatus status) {
            proxy.log += proxy.process.readAll();
            proxy.log += (status == QProcess::CrashExit ? QStringLiteral("[the proxy crashed]\n") : QStringLiteral("[the proxy ended: exit code %1]\n").arg(code)).toUtf8();
        });
        proxy.process.start(QStringLiteral("ip"), machine.ns->execPrefix() + wrapper
                                                      + QStringList{builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), QStringLiteral("--config"), proxy.config});
        QVERIFY(proxy.process.waitForStarted());
    }
    // The daemon without CAP_NET_ADMIN: the machine refuses its capture.
    static QStringList withoutNetAdmin()
    {
        return {QStringLiteral("setpriv"), QStringLiteral("--inh-caps=-net_admin"), QStringLiteral("--bounding-set=-net_admin"), QStringLiteral("--")};
    }
    static std::optional<ProviderState> state(const Proxy& proxy) { return ProviderState::read(proxy.stateFile); }
    static bool reports(const Proxy& proxy, ProviderState::Status status)
    {
        const auto now = state(proxy);
        return now && now->status == status;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: network namespaces and iptables need root");
        QVERIFY(m_dir.isValid());

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs, QStringLiteral("IP:10.250.0.54")), QString());
        m_dnsdistConfig = write(QStringLiteral("dnsdist.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
            // The router, on both families.
            "setLocal(\"%1:53\")\n"
            "addLocal(\"[%2]:53\")\n"
            // A server on the machine's own addresses on its link.
            "addLocal(\"%7:53\")\n"
            "addLocal(\"[%8]:53\")\n"
            // The filtering resolver (and, on other paths, the public ones).
            "addDOHLocal(\"10.250.0.54:443\", \"%3\", \"%4\", \"/dns-query\", { exactPathMatching = false })\n"
            "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), QNameRule(\"%5\")}), RCodeAction(DNSRCode.REFUSED))\n"
            "addAction(AllRule(), SpoofAction({\"%6\"}))\n")
                                                                        .arg(routerV4, routerV6, m_certs.certFile, m_certs.keyFile, blocked, unfiltered, ownV4, ownV6)
                                                                        .toUtf8());
    }

    // Whatever sends the machine's queries, they reach the proxy while it serves, and the router
    // answers again once it stopped, killed or not.
    void everySetupIsCaptured_data()
    {
        QTest::addColumn<QByteArray>("resolvConf");
        QTest::addColumn<QString>("localCache"); // the address a local dnsmasq listens on, if any
        QTest::addColumn<QString>("router");
        QTest::addColumn<bool>("resolvesUnprotected"); // the machine's own resolver works without the proxy
        QTest::addColumn<bool>("linkLocal");           // the link-local router is there
        QTest::newRow("static resolv.conf naming the router") << QByteArray("nameserver 10.250.0.53\n") << QString() << routerV4 << true << false;
        QTest::newRow("local dnsmasq forwarding to the router")
            << QByteArray("nameserver 127.0.0.1\n") << QStringLiteral("127.0.0.1") << routerV4 << true << false;
        // A cache on [::1]:53 takes nothing meant for the proxy: IPv6 queries are captured all the same.
        QTest::newRow("local cache on [::1]:53, IPv6 router asked directly")
            << QByteArray("nameserver ::1\n") << QStringLiteral("::1") << routerV6 << true << false;
        // The system resolver names a server that does not exist; programs ask the router.
        QTest::newRow("a program asking the router directly") << QByteArray("nameserver 192.0.2.1\n") << QString() << routerV4 << false << false;
        QTest::newRow("IPv6 router address") << QByteArray("nameserver fd00:5157::53\n") << QString() << routerV6 << true << false;
        QTest::newRow("a server on the machine's own address") << QByteArray("nameserver 10.250.0.1\n") << QString() << ownV4 << true << false;
        QTest::newRow("a server on the machine's own IPv6 address") << QByteArray("nameserver fd00:5157::1\n") << QString() << ownV6 << true << false;
        // A reply that cannot come back costs a whole time-out, here made long enough to tell.
        QTest::newRow("link-local router only")
            << QByteArray("nameserver fe80::53%lq0\noptions timeout:15 attempts:1\n") << QString() << linkLocalRouter << true << true;
        QTest::newRow("link-local router first, IPv4 router second")
            << QByteArray("nameserver fe80::53%lq0\nnameserver 10.250.0.53\noptions timeout:15 attempts:1\n") << QString() << linkLocalRouter
            << true << true;
        QTest::newRow("systemd-resolved with a link search domain") << QByteArray() << QString() << QString() << false << false;
    }
    void everySetupIsCaptured()
    {
        QFETCH(QByteArray, resolvConf);
        QFETCH(QString, localCache);
        QFETCH(QString, router);
        QFETCH(bool, resolvesUnprotected);
        QFETCH(bool, linkLocal);
        if (resolvConf.isEmpty()) {
            // Checked by hand: /lib/systemd/systemd-resolved is absent here, PID 1 is not systemd,
            // and installing the package would replace this host's own /etc/resolv.conf.
            if (!QFile::exists(QStringLiteral("/lib/systemd/systemd-resolved")))
                QSKIP("systemd-resolved is not installed here");
            QSKIP("systemd-resolved needs systemd and a system bus to take a link's search domain");
        }

        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, resolvConf);
        if (linkLocal) {
            const QString whyNot = addLinkLocalRouter(machine);
            QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        }
        if (!localCache.isEmpty()) {
            machine.dnsmasq.setProcessChannelMode(QProcess::MergedChannels);
            machine.dnsmasq.start(QStringLiteral("ip"), machine.ns->execPrefix() + QStringList{
                QStringLiteral("dnsmasq"), QStringLiteral("--keep-in-foreground"), QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
                QStringLiteral("--server=") + routerV4, QStringLiteral("--listen-address=") + localCache, QStringLiteral("--bind-interfaces"),
                QStringLiteral("--pid-file"), QStringLiteral("--user=root"), QStringLiteral("--log-facility=-")});
            QVERIFY2(waitFor([&] { return lookUp(machine, QStringLiteral("www.quelmo.test")) == unfiltered; }, 20s),
                     machine.dnsmasq.readAll().constData());
        }
        // (Not the blocked name through the system resolver: a local cache would keep the router's
        // answer until it expires, as it keeps every answer it had before protection began.)
        QCOMPARE(ask(machine, router, blocked), unfiltered);

        Proxy proxy;
        configure(proxy);
        start(proxy, machine);
        // Serving is said only once the machine's own look-up came to the proxy.
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        QVERIFY(!captureRules(machine).isEmpty());
        QElapsedTimer answered;
        answered.start();
        QCOMPARE(lookUp(machine, QStringLiteral("www.quelmo.test")), unfiltered);
        QVERIFY2(answered.elapsed() < 10'000, qPrintable(QStringLiteral("a look-up took %1 ms").arg(answered.elapsed())));
        QCOMPARE(lookUp(machine, blocked), QString());
        QCOMPARE(ask(machine, router, blocked), QStringLiteral("REFUSED"));

        // Stopped: nothing is left and the router answers again.
        stopProcess(proxy.process);
        QVERIFY(reports(proxy, ProviderState::Status::Stopped));
        QCOMPARE(captureRules(machine), QString());
        QCOMPARE(ask(machine, router, blocked), unfiltered);
        if (resolvesUnprotected)
            QCOMPARE(lookUp(machine, blocked), unfiltered);

        // Killed: the table stays until the unit's stop command deletes it.
        Proxy killed;
        killed.config = proxy.config;
        killed.stateFile = proxy.stateFile;
        start(killed, machine);
        QVERIFY2(waitFor([&] { return reports(killed, ProviderState::Status::Serving); }), killed.log.constData());
        QCOMPARE(ask(machine, router, blocked), QStringLiteral("REFUSED"));
        killed.process.kill();
        QVERIFY(killed.process.waitForFinished());
        QVERIFY(!captureRules(machine).isEmpty());
        const CommandOutput released = machine.ns->run(builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"),
                                                       {QStringLiteral("--config"), killed.config, QStringLiteral("--release-capture")});
        QVERIFY2(released.ok(), qPrintable(released.output));
        QCOMPARE(captureRules(machine), QString());
        QCOMPARE(ask(machine, router, blocked), unfiltered);
        if (resolvesUnprotected)
            QCOMPARE(lookUp(machine, blocked), unfiltered);
    }

    // Whatever another tool does to the ruleset, the kernel's news of it brings the whole table
    // back, with no change of the network path and long before the timer's check; what it
    // cannot touch stays captured, and other tools' tables stay as they loaded them.
    void aChangedRulesetIsNoticedAtOnce_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<bool>("touchesOurs");
        QTest::addColumn<bool>("firewallStays"); // the other tool's own table is there after the command
        QTest::newRow("ruleset flushed") << QStringList{QStringLiteral("nft"), QStringLiteral("flush ruleset")} << true << false;
        // As Debian's /etc/nftables.conf (and so `systemctl restart nftables`) does.
        QTest::newRow("firewall file starting with flush ruleset") << QStringList{QStringLiteral("nft"), QStringLiteral("-f"), QStringLiteral("FIREWALL")} << true << true;
        QTest::newRow("chain flushed") << QStringList{QStringLiteral("nft"), QStringLiteral("flush chain inet quelmo_dnsproxy output")} << true << true;
        QTest::newRow("table deleted") << QStringList{QStringLiteral("nft"), QStringLiteral("delete table inet quelmo_dnsproxy")} << true << true;
        QTest::newRow("accept inserted ahead in our chain")
            << QStringList{QStringLiteral("nft"), QStringLiteral("insert rule inet quelmo_dnsproxy output accept")} << true << true;
        // In tables of their own: ours still sees every query.
        QTest::newRow("iptables nat flushed") << QStringList{QStringLiteral("iptables"), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("nat"), QStringLiteral("-F")} << false << true;
        QTest::newRow("iptables accept ahead")
            << (QStringList{QStringLiteral("iptables")} + QStringLiteral("-w -t nat -I OUTPUT 1 -p udp --dport 53 -j ACCEPT").split(QLatin1Char(' ')))
            << false << true;
    }
    void aChangedRulesetIsNoticedAtOnce()
    {
        QFETCH(QStringList, command);
        QFETCH(bool, touchesOurs);
        QFETCH(bool, firewallStays);
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        const QString firewall = write(QStringLiteral("firewall.nft"),
                                       "flush ruleset\n"
                                       "table inet filter {\n"
                                       "  chain input { type filter hook input priority filter; policy accept; tcp dport 22 accept; }\n"
                                       "  chain output { type filter hook output priority filter; policy accept; udp dport 123 accept; }\n"
                                       "}\n");
        command.replaceInStrings(QStringLiteral("FIREWALL"), firewall);
        const auto firewallRules = [&] {
            const CommandOutput out = machine.ns->run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"), QStringLiteral("filter")});
            return out.ok() ? out.output : QString();
        };
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), firewall}).ok());
        const QString firewallLoaded = firewallRules();
        QVERIFY(!firewallLoaded.isEmpty());

        Proxy proxy;
        configure(proxy);
        start(proxy, machine);
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        const QString placed = captureRules(machine);
        QVERIFY(!placed.isEmpty());
        // Our own placement is news too: read back equal, it ends there.
        const qsizetype placements = proxy.log.count("The DNS capture was missing or changed; it is placed again");
        QCOMPARE(placements, 0);

        QElapsedTimer since;
        since.start();
        const CommandOutput done = machine.ns->run(command[0], command.mid(1));
        QVERIFY2(done.ok(), qPrintable(done.output));
        // Far below the timer's five minutes; how soon is measured by bench/capture-return.
        QVERIFY2(waitFor([&] { return captureRules(machine) == placed; }, 20s), qPrintable(captureRules(machine)));
        qInfo("the capture was whole again %lld ms after the command began", qint64(since.elapsed()));
        QCOMPARE(ask(machine, routerV4, blocked), QStringLiteral("REFUSED"));
        QCOMPARE(lookUp(machine, blocked), QString());
        if (touchesOurs)
            QVERIFY2(waitFor([&] { return proxy.log.contains("The DNS capture was missing or changed; it is placed again"); }, 5s),
                     proxy.log.constData());
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        // Theirs is as they left it (a file that flushed the ruleset loaded it again).
        const QString firewallAfter = firewallStays ? firewallLoaded : QString();
        QCOMPARE(firewallRules(), firewallAfter);
        // Placed once per change: nothing went on placing.
        QTest::qWait(1000);
        QCOMPARE(proxy.log.count("The DNS capture was missing or changed; it is placed again"), touchesOurs ? 1 : 0);
        QCOMPARE(captureRules(machine), placed);

        stopProcess(proxy.process);
        QCOMPARE(captureRules(machine), QString());
        QCOMPARE(firewallRules(), firewallAfter);
    }

    // Another tool's redirect ahead of ours (a VPN client's leak protection: its own nat chain at
    // priority -150 sending udp/53 to its resolver), or its rule dropping DNS, takes the machine's
    // DNS while our table stays whole: the state says so within a second, and "serving" comes back
    // within a second of its table going. Its table is never touched, ours is never placed again,
    // and a flow that began while the other resolver took it is captured once it is gone.
    void anotherToolTakingDnsIsSaidAtOnce_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("user"); // the console user whose programs alone it takes; -1: everyone's
        const QString redirect = QStringLiteral("chain output { type nat hook output priority -150; policy accept; %1udp dport 53 dnat to %2:53; }");
        QTest::newRow("its resolver answers") << QStringLiteral("ip") << redirect.arg(QString(), ownV4) << QStringLiteral("answered by another DNS server") << -1;
        QTest::newRow("its resolver is silent") << QStringLiteral("ip") << redirect.arg(QString(), QStringLiteral("10.250.0.77"))
                                                << QStringLiteral("never came to the DNS proxy") << -1;
        QTest::newRow("DNS dropped") << QStringLiteral("inet")
                                     << QStringLiteral("chain output { type filter hook output priority filter; policy accept; udp dport 53 drop; }")
                                     << QStringLiteral("dropped by a firewall rule") << -1;
        // The daemon runs as root; the user at the console is nobody (65534).
        QTest::newRow("its resolver answers the console user's programs") << QStringLiteral("ip") << redirect.arg(QStringLiteral("meta skuid 65534 "), ownV4)
                                                                          << QStringLiteral("sent as the user nobody, was answered by another DNS server") << 65534;
    }
    void anotherToolTakingDnsIsSaidAtOnce()
    {
        QFETCH(QString, family);
        QFETCH(QString, rules);
        QFETCH(QString, reason);
        QFETCH(int, user);
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        Proxy proxy;
        configure(proxy);
        if (user >= 0) {
            // How a daemon run by hand finds the console user (there is no seat here).
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("SUDO_UID"), QString::number(user));
            proxy.process.setProcessEnvironment(environment);
        }
        start(proxy, machine);
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        const QString placed = captureRules(machine);

        const QString other = write(QStringLiteral("othertool.nft"), QStringLiteral("table %1 othertool {\n  %2\n}\n").arg(family, rules).toUtf8());
        const auto otherRules = [&] {
            const CommandOutput out = machine.ns->run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"), family, QStringLiteral("othertool")});
            return out.ok() ? out.output : QString();
        };
        QElapsedTimer since;
        since.start();
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), other}).ok());
        const QString otherLoaded = otherRules();
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Failed); }, 10s), proxy.log.constData());
        qInfo("another tool's rules: \"failed\" %lld ms after its table was loaded", qint64(since.elapsed()));
        const QString said = state(proxy)->reason;
        QVERIFY2(said.startsWith(QLatin1String(CaptureCheck::failurePrefix)) && said.contains(reason), qPrintable(said));
        // It is true: the other resolver takes what programs ask, from a socket that keeps asking.
        FixedPortAsker resolverSocket(*machine.ns, 40010, {.owner = user >= 0 ? std::optional(uid_t(user)) : std::nullopt});
        QVERIFY(resolverSocket.isOpen());
        const QString meanwhile = resolverSocket.ask(routerV4, blocked);
        QVERIFY2(meanwhile != QLatin1String("REFUSED"), qPrintable(meanwhile));
        QCOMPARE(otherRules(), otherLoaded);

        since.restart();
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"), family, QStringLiteral("othertool")}).ok());
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }, 10s), proxy.log.constData());
        qInfo("another tool's rules gone: \"serving\" %lld ms after its table was deleted", qint64(since.elapsed()));
        // Its flow is forgotten off the event loop, just after "serving" is said.
        QString answer;
        QVERIFY2(waitFor([&] { return (answer = resolverSocket.ask(routerV4, blocked)) == QLatin1String("REFUSED"); }, 10s), qPrintable(answer));
        QCOMPARE(captureRules(machine), placed);
        QVERIFY2(!proxy.log.contains("it is placed again"), proxy.log.constData());
    }

    // A resolver's long-lived socket that sends its first query while the table is missing (an
    // nftables.conf starting with `flush ruleset` being loaded) is captured from its next query
    // once the table is back. The flows the proxy already took, and its own exempted ones, keep
    // their conntrack entries.
    void aFlowBegunInAGapIsCapturedOnceTheTableIsBack()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        if (QStandardPaths::findExecutable(QStringLiteral("conntrack")).isEmpty())
            QSKIP("conntrack is not installed");
        Proxy proxy;
        configure(proxy);
        start(proxy, machine);
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        const QString placed = captureRules(machine);

        FixedPortAsker captured(*machine.ns, 40001);
        FixedPortAsker exempt(*machine.ns, 40003, {DnsCapture::exemptMark});
        FixedPortAsker gap(*machine.ns, 40002);
        QVERIFY(captured.isOpen() && exempt.isOpen() && gap.isOpen());
        QCOMPARE(captured.ask(routerV4, blocked), QStringLiteral("REFUSED"));
        QCOMPARE(exempt.ask(routerV4, blocked), QStringLiteral("NOERROR"));
        const auto flowOf = [&](const FixedPortAsker& asker) {
            return machine.ns->run(QStringLiteral("conntrack"), {QStringLiteral("-L"), QStringLiteral("-p"), QStringLiteral("udp"),
                                                                 QStringLiteral("--sport"), QString::number(asker.port())})
                .output.split(QLatin1Char('\n')).filter(QLatin1String("udp")).value(0);
        };
        const QString capturedFlow = flowOf(captured);
        const QString exemptFlow = flowOf(exempt);
        QVERIFY2(capturedFlow.contains(QLatin1String("src=127.0.2.53")), qPrintable(capturedFlow));
        QVERIFY2(exemptFlow.contains(QLatin1String("dport=53")), qPrintable(exemptFlow));

        // The proxy held still while the file loads and the socket asks: its first query falls in
        // the gap. The firewall tracks connections, as most do, so the flow has its entry from
        // that first query on.
        const QString firewall = write(QStringLiteral("nftables.conf"),
                                       "flush ruleset\n"
                                       "table inet filter {\n"
                                       "  chain input { type filter hook input priority filter; policy accept; ct state established,related accept; }\n"
                                       "}\n");
        QCOMPARE(askDuringAReload(proxy, machine, firewall, gap), QStringLiteral("NOERROR"));

        QVERIFY2(waitFor([&] { return captureRules(machine) == placed; }, 10s), proxy.log.constData());
        QElapsedTimer since;
        since.start();
        // The router's answer to another socket's query arrives just after the sweep forgot that
        // socket's flow. It begins a flow of its own, the other way round (made here by hand),
        // along which the socket's next queries would go past the table for as long as it asks.
        // The sweep that follows forgets it too.
        FixedPortAsker late(*machine.ns, 40004);
        QVERIFY(late.isOpen());
        QVERIFY2(waitFor([&] { return proxy.log.contains("DNS flows that went around the capture are captured from their next query"); }, 10s),
                 proxy.log.constData());
        QElapsedTimer sinceSweep;
        sinceSweep.start();
        const CommandOutput arrived = machine.ns->run(
            QStringLiteral("conntrack"), {QStringLiteral("-I"), QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-s"), routerV4,
                                          QStringLiteral("-d"), routerV4, QStringLiteral("--sport"), QStringLiteral("53"),
                                          QStringLiteral("--dport"), QString::number(late.port()), QStringLiteral("-t"), QStringLiteral("60")});
        QVERIFY2(arrived.ok(), qPrintable(arrived.output));
        // The next sweep follows the first after 2 s: a machine slower than that to make the flow
        // cannot show it.
        const bool lateInTime = sinceSweep.elapsed() < 1500;
        QString answer;
        const auto capturedAgain = [&](FixedPortAsker& asker) {
            if (waitFor([&] { return (answer = asker.ask(routerV4, blocked)) == QLatin1String("REFUSED"); }, 10s))
                return true;
            qWarning().noquote() << machine.ns->run(QStringLiteral("conntrack"), {QStringLiteral("-L")}).output << proxy.log;
            return false;
        };
        QVERIFY2(capturedAgain(gap), qPrintable(answer));
        qInfo("the flow begun in the gap was captured %lld ms after the table was back", qint64(since.elapsed()));
        if (lateInTime)
            QVERIFY2(capturedAgain(late), qPrintable(answer));
        else
            qWarning("the answer's flow was made %lld ms after the sweep: not checked", qint64(sinceSweep.elapsed()));
        // Nothing asked on the other two since: their entries are the ones they had.
        QCOMPARE(flowOf(captured).section(QLatin1Char(' '), 0, 2), capturedFlow.section(QLatin1Char(' '), 0, 2));
        QVERIFY2(flowOf(captured).contains(QLatin1String("src=127.0.2.53")), qPrintable(flowOf(captured)));
        QVERIFY2(!flowOf(exempt).isEmpty() && flowOf(exempt).contains(QLatin1String("dport=53")), qPrintable(flowOf(exempt)));
        QCOMPARE(captured.ask(routerV4, blocked), QStringLiteral("REFUSED"));
    }

    // With IPv6 left uncaptured, a placement leaves the IPv6 DNS flows alone: an answer on its
    // way back while a firewall reloads (and the table is placed again) still reaches its asker
    // through a firewall that lets in only established traffic. The IPv4 flow begun in the gap is
    // forgotten all the same.
    void anUncapturedFamilysAnswerInFlightArrives()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        if (!ipInside(*machine.ns, QStringLiteral("-6 addr add fd00:5157::54/128 dev lo nodad")))
            QFAIL("cannot add the test's own server address");
        // A server of the test's own, which answers when told to.
        int server = -1;
        machine.ns->runInside([&] {
            server = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const UdpEndpoint local = UdpEndpoint::from(QHostAddress(QStringLiteral("fd00:5157::54")), 53);
            if (::bind(server, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
                ::close(server);
                server = -1;
            }
        });
        QVERIFY(server >= 0);
        const auto closeServer = qScopeGuard([server] { ::close(server); });
        const QString firewall = write(QStringLiteral("established.nft"),
                                       "flush ruleset\n"
                                       "table inet filter {\n"
                                       "  chain input { type filter hook input priority filter; policy accept; udp sport 53 ct state != established drop; }\n"
                                       "}\n");
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), firewall}).ok());

        Proxy proxy;
        configure(proxy, QStringLiteral("listen6=none\n"));
        start(proxy, machine);
        // IPv4 serves; the state says IPv6 is not captured.
        QVERIFY2(waitFor([&] {
                     const auto now = state(proxy);
                     return now && now->reason.contains(QLatin1String("IPv6 queries are not captured"));
                 }),
                 proxy.log.constData());
        QCOMPARE(ask(machine, routerV4, blocked), QStringLiteral("REFUSED"));

        FixedPortAsker asker(*machine.ns, 40020, {.ipv6 = true});
        FixedPortAsker gap(*machine.ns, 40021);
        QVERIFY(asker.isOpen() && gap.isOpen());
        asker.send(QStringLiteral("fd00:5157::54"), QStringLiteral("www.quelmo.test"));
        pollfd readable{server, POLLIN, 0};
        QVERIFY(::poll(&readable, 1, 5000) == 1);
        char query[512];
        sockaddr_in6 from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        QVERIFY(size >= 12);

        // The firewall reloads while the answer is on its way; the proxy held still meanwhile, so
        // an IPv4 flow begins in the gap.
        const qsizetype sweepsBefore = proxy.log.count("captured from their next query");
        QCOMPARE(askDuringAReload(proxy, machine, firewall, gap), QStringLiteral("NOERROR"));
        // Placed again and swept: the gap's flow is forgotten.
        QVERIFY2(waitFor([&] { return proxy.log.count("captured from their next query") > sweepsBefore; }, 20s), proxy.log.constData());
        QString answer;
        QVERIFY2(waitFor([&] { return (answer = gap.ask(routerV4, blocked)) == QLatin1String("REFUSED"); }, 10s), qPrintable(answer));

        // Now the answer comes.
        QByteArray reply(query, int(size));
        reply[2] = char(reply[2] | 0x80); // a response
        reply[3] = char(0x80);            // recursion available, no error
        QVERIFY(::sendto(server, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLength) == reply.size());
        QCOMPARE(asker.answer(), QStringLiteral("NOERROR"));
    }

    // Whatever kept the table from its place when the daemon started, "serving" follows as soon as
    // the table is whole and DNS reaches the proxy, long before the timer's check: here another
    // tool holds a table of our name (owned, so no one else may delete it) for longer than the
    // start's own settling check, then lets it go.
    void aStartAgainstAnotherToolEndsServing()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        // nft's interactive mode keeps its netlink socket open: the owned table lives while it runs.
        QProcess other;
        other.setProcessChannelMode(QProcess::MergedChannels);
        other.start(QStringLiteral("ip"), machine.ns->execPrefix() + QStringList{QStringLiteral("nft"), QStringLiteral("-i")});
        QVERIFY(other.waitForStarted());
        other.write("add table inet quelmo_dnsproxy { flags owner; }\n");
        QVERIFY(waitFor([&] { return !captureRules(machine).isEmpty(); }, 10s));
        Proxy proxy;
        configure(proxy);
        start(proxy, machine);
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Failed); }), proxy.log.constData());
        // Past the check that follows the network path's settling at start.
        QTest::qWait(4000);
        QVERIFY2(reports(proxy, ProviderState::Status::Failed), proxy.log.constData());
        QVERIFY2(state(proxy)->reason.contains(QLatin1String("could not be placed")), qPrintable(state(proxy)->reason));

        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(10000));
        // A released table goes without a word from the kernel; the tool's next change is one.
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("add table inet othertool")}).ok());
        QElapsedTimer since;
        since.start();
        // Far below the timer's five minutes.
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }, 60s), proxy.log.constData());
        qInfo("\"serving\" %lld ms after the other tool let the table go", qint64(since.elapsed()));
        QVERIFY(!captureRules(machine).isEmpty());
        QCOMPARE(ask(machine, routerV4, blocked), QStringLiteral("REFUSED"));
    }

    // A tool that deletes our table as soon as it appears, for ten seconds or more: the placements are
    // paced (a few at once, then further and further apart), the system cache is flushed and the
    // log line written a bounded number of times, and the state says what is going on. Once it
    // stops, the table is back and the proxy serves.
    void aToolRemovingTheTableOverAndOverMeetsPacedPlacements()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        const QString flushes = m_dir.filePath(QStringLiteral("flushes%1").arg(m_runs + 1));
        Proxy proxy;
        configure(proxy, QStringLiteral("flushTool=sh -c \"echo flushed >> %1\"\n").arg(flushes));
        start(proxy, machine);
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        const QString placed = captureRules(machine);
        const auto flushCount = [&] {
            QFile file(flushes);
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
        };
        QVERIFY(waitFor([&] { return flushCount() == 1; }, 5s));

        // Counts our placements (one output chain each); the remover deletes each table at once.
        // Each listens before anything is removed: a monitor that starts late misses the first
        // placements, and a remover that does never meets one.
        QProcess watcher;
        QByteArray watched;
        connect(&watcher, &QProcess::readyReadStandardOutput, this, [&] { watched += watcher.readAllStandardOutput(); });
        watcher.start(QStringLiteral("ip"), machine.ns->execPrefix() + QStringList{QStringLiteral("nft"), QStringLiteral("monitor")});
        QVERIFY(watcher.waitForStarted());
        QVERIFY(waitFor([&] {
            machine.ns->run(QStringLiteral("nft"), {QStringLiteral("add table inet watcher_ready; delete table inet watcher_ready")});
            return watched.contains("watcher_ready");
        }, 20s));
        // It goes on until told to stop (a table of that name): however slowly it answers on a
        // loaded machine, the pacer's growing pauses let it win.
        QProcess remover;
        remover.start(QStringLiteral("ip"), machine.ns->execPrefix() + QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral(
            "ready=\"%1\"; "
            "timeout 300 nft monitor tables | while read -r line; do "
            "  case \"$line\" in "
            "    \"add table inet quelmo_dnsproxy\"*) nft delete table inet quelmo_dnsproxy;; "
            "    \"add table inet remover_ready\"*) touch \"$ready\";; "
            "    \"add table inet remover_stop\"*) break;; "
            "  esac; "
            "done & "
            "until [ -e \"$ready\" ]; do nft add table inet remover_ready; nft delete table inet remover_ready; done; "
            "nft delete table inet quelmo_dnsproxy; "
            "wait").arg(m_dir.filePath(QStringLiteral("remover-ready")))});
        QVERIFY(remover.waitForStarted());
        const qint64 pid = proxy.process.processId();
        const double cpuBefore = quelmo::test::cpuSeconds(pid);
        const qsizetype linesBefore = proxy.log.count("it is placed again");
        QVERIFY(waitFor([&] { return watched.contains("delete table inet quelmo_dnsproxy"); }, 60s));
        QElapsedTimer fight;
        fight.start();
        // Ten seconds at least, and until the state says what is going on.
        QVERIFY2(waitFor([&] {
                     const auto now = state(proxy);
                     return fight.elapsed() >= 10'000 && now && now->status == ProviderState::Status::Failed &&
                            now->reason.contains(QLatin1String("another program keeps removing"));
                 }, 60s),
                 proxy.log.right(2000).constData());
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("add table inet remover_stop; delete table inet remover_stop")}).ok());
        const qint64 fought = fight.elapsed();
        // Its monitor ends at its next line, which the proxy's placement gives.
        QVERIFY(remover.waitForFinished(60000));
        const double cpu = quelmo::test::cpuSeconds(pid) - cpuBefore;
        QTest::qWait(200);
        const int placements = int(watched.count("add chain inet quelmo_dnsproxy output"));
        const int flushed = flushCount() - 1;
        const qsizetype lines = proxy.log.count("it is placed again") - linesBefore;
        qInfo("%.1f s of a tool removing the table at once: %d placements, %d flushes, %lld log lines, %.0f ms of the proxy's CPU",
              double(fought) / 1000, placements, flushed, qint64(lines), cpu * 1000);
        // A few at once, then 0.5 s doubling up to 4 s; a flush per ten seconds; a note a minute.
        const qint64 beyond = std::max<qint64>(0, fought - 10'000);
        QVERIFY2(placements >= 3 && placements <= 12 + beyond / 4000, qPrintable(QString::number(placements)));
        QVERIFY2(flushed <= 2 + beyond / 10'000, qPrintable(QString::number(flushed)));
        QVERIFY2(lines >= 1 && lines <= 1 + fought / 60'000, qPrintable(QString::number(lines)));

        QVERIFY2(waitFor([&] { return captureRules(machine) == placed && reports(proxy, ProviderState::Status::Serving); }, 30s),
                 proxy.log.constData());
        QCOMPARE(ask(machine, routerV4, blocked), QStringLiteral("REFUSED"));
        watcher.kill();
        watcher.waitForFinished();
    }

    // A capture the machine refuses (here: the daemon lacks CAP_NET_ADMIN) fails the check: the
    // state says so in plain words, nothing is left behind and DNS goes on as before.
    void refusedRulesFailTheCheck()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        Proxy proxy;
        configure(proxy);
        start(proxy, machine, withoutNetAdmin());
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Failed); }), proxy.log.constData());
        const QString reason = state(proxy)->reason;
        QVERIFY2(reason.startsWith(QLatin1String(CaptureCheck::failurePrefix)), qPrintable(reason));
        QVERIFY2(reason.contains(QLatin1String("could not be placed (")) && reason.contains(QLatin1String("Operation not permitted")), qPrintable(reason));
        QCOMPARE(captureRules(machine), QString());
        QCOMPARE(lookUp(machine, blocked), unfiltered);
        stopProcess(proxy.process);
    }

    // The proxy's IPv6 port listens on every address, so the network could reach it whenever no
    // rule drops the traffic: at start before the table, while another tool removed it, during a
    // stop's report, with the capture refused. A neighbour on the machine's LAN link asking its
    // global and link-local addresses never gets an answer at any of those moments, while the
    // machine's own queries to the same addresses are answered.
    void theProxysPortAnswersThisMachineAlone()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        QString whyNot;
        const std::unique_ptr<NetworkNamespace> neighbour = NetworkNamespace::create(&whyNot);
        QVERIFY2(neighbour, qPrintable(whyNot));
        const bool linked =
            ipInside(*machine.ns, QStringLiteral("link add ln0 type veth peer name ln1 netns ") + neighbour->name()) &&
            ipInside(*machine.ns, QStringLiteral("link set ln0 addrgenmode none")) &&
            ipInside(*neighbour, QStringLiteral("link set ln1 addrgenmode none")) &&
            ipInside(*machine.ns, QStringLiteral("-6 addr add fd00:beef::1/64 dev ln0 nodad")) &&
            ipInside(*machine.ns, QStringLiteral("-6 addr add fe80::1/64 dev ln0 nodad")) &&
            ipInside(*neighbour, QStringLiteral("-6 addr add fd00:beef::2/64 dev ln1 nodad")) &&
            ipInside(*neighbour, QStringLiteral("-6 addr add fe80::2/64 dev ln1 nodad")) &&
            ipInside(*machine.ns, QStringLiteral("link set ln0 up")) && ipInside(*neighbour, QStringLiteral("link set ln1 up"));
        QVERIFY(linked);
        const quint16 port = 5353;
        const QString name = QStringLiteral("www.quelmo.test");
        // The machine's addresses as each side names them.
        const QStringList fromNeighbour{QStringLiteral("fd00:beef::1"), QStringLiteral("fe80::1%ln1")};
        const QStringList fromMachine{QStringLiteral("fd00:beef::1"), QStringLiteral("fe80::1%ln0"), QStringLiteral("::1")};
        // The link works: the machine refuses the neighbour's connection to a closed port.
        for (const QString& address : fromNeighbour) {
            const CommandOutput reached = neighbour->run(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec 3<>/dev/tcp/%1/%2").arg(address).arg(port)});
            QVERIFY2(reached.output.contains(QLatin1String("Connection refused")), qPrintable(address + QStringLiteral(": ") + reached.output));
        }
        int neighbourAsks = 0;
        const auto neighbourAnswered = [&] {
            for (const QString& address : fromNeighbour) {
                ++neighbourAsks;
                const QString answer = askFrom(*neighbour, address, port, name, 1);
                if (answer != QLatin1String("no answer"))
                    return address + QStringLiteral(": ") + answer;
            }
            return QString();
        };
        const auto machineAnswered = [&] {
            for (const QString& address : fromMachine) {
                if (askFrom(*machine.ns, address, port, name) != unfiltered)
                    return false;
            }
            return true;
        };

        // A stop that reports to a backend nobody answers waits for the report's time-out with
        // its sockets open.
        const QString shared = m_dir.filePath(QStringLiteral("shared-device.plist"));
        SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        SharedDefaults(shared).setString(QStringLiteral("device_id"), QStringLiteral("6F1C5A0E-1B2C-4D3E-8F40-0000000000AB"));
        Proxy proxy;
        configure(proxy, QStringLiteral("listen6=[::]:%1\nsharedDefaultsFile=%2\nbackendURL=https://10.250.0.99\n").arg(port).arg(shared));
        start(proxy, machine);
        // Starting: asked over and over until it serves.
        QString answered;
        // (The asks block the event loop, which alone sees the process end.)
        const auto running = [&proxy] {
            QCoreApplication::processEvents();
            return proxy.process.state() == QProcess::Running;
        };
        while (answered.isEmpty() && !reports(proxy, ProviderState::Status::Serving) && running())
            answered = neighbourAnswered();
        QVERIFY2(answered.isEmpty(), qPrintable(answered));
        QVERIFY2(waitFor([&] { return reports(proxy, ProviderState::Status::Serving); }), proxy.log.constData());
        QVERIFY(machineAnswered());
        QCOMPARE(neighbourAnswered(), QString());

        // The table deleted: asked until it is back (and then once more).
        QVERIFY(machine.ns->run(QStringLiteral("nft"), {QStringLiteral("delete table inet quelmo_dnsproxy")}).ok());
        do
            answered = neighbourAnswered();
        while (answered.isEmpty() && captureRules(machine).isEmpty());
        QVERIFY2(answered.isEmpty(), qPrintable(answered));
        QCOMPARE(neighbourAnswered(), QString());

        // Stopping: the table goes first, the sockets after the report.
        proxy.process.terminate();
        QVERIFY(waitFor([&] { return captureRules(machine).isEmpty(); }));
        const int beforeStop = neighbourAsks;
        while (answered.isEmpty() && running())
            answered = neighbourAnswered();
        QVERIFY2(answered.isEmpty(), qPrintable(answered));
        QVERIFY2(neighbourAsks > beforeStop, "the stop ended before the neighbour asked");
        QVERIFY(waitFor([&] { return !running(); }));

        // The capture refused (no CAP_NET_ADMIN): the proxy answers, with no table at all.
        Proxy refused;
        configure(refused, QStringLiteral("listen6=[::]:%1\n").arg(port));
        start(refused, machine, withoutNetAdmin());
        QVERIFY2(waitFor([&] { return reports(refused, ProviderState::Status::Failed); }), refused.log.constData());
        QCOMPARE(captureRules(machine), QString());
        QVERIFY(machineAnswered());
        QCOMPARE(neighbourAnswered(), QString());
        stopProcess(refused.process);
    }

    // One copy per table: a second copy with settings of its own (another state folder) exits
    // at once, saying why, and the first's table is left exactly as it was.
    void aSecondCopyLeavesTheTableAlone()
    {
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        Proxy first;
        configure(first);
        start(first, machine);
        QVERIFY2(waitFor([&] { return reports(first, ProviderState::Status::Serving); }), first.log.constData());
        const QString placed = captureRules(machine);
        QVERIFY(!placed.isEmpty());

        Proxy second;
        configure(second);
        QVERIFY(second.stateFile != first.stateFile);
        start(second, machine);
        QVERIFY(second.process.waitForFinished(20000));
        second.log += second.process.readAll();
        QVERIFY(second.process.exitCode() != 0);
        QVERIFY2(second.log.contains(QStringLiteral("quelmo-dnsproxy: another copy is already running (pid %1)").arg(first.process.processId()).toUtf8()),
                 second.log.constData());
        QCOMPARE(captureRules(machine), placed);
        QCOMPARE(ask(machine, routerV4, blocked), QStringLiteral("REFUSED"));
        QVERIFY(!first.log.contains("The DNS capture was missing or changed"));
        QVERIFY(reports(first, ProviderState::Status::Serving));

        // In another network namespace the same table is another table: a copy there runs.
        Machine other;
        MAKE_MACHINE_OR_SKIP(other, "nameserver 10.250.0.53\n");
        Proxy elsewhere;
        configure(elsewhere);
        start(elsewhere, other);
        QVERIFY2(waitFor([&] { return reports(elsewhere, ProviderState::Status::Serving); }), elsewhere.log.constData());
        QCOMPARE(captureRules(machine), placed);
    }

    // Listen addresses the capture's rules cannot name are refused at start, naming the key,
    // before anything is placed: never a failed placement that takes the other family with it.
    void unplaceableListenAddressesAreRefused_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("scoped listen6") << QStringLiteral("listen6=[fe80::1%lo]:53")
                                        << QStringLiteral("listen6: an address with a scope (%link) cannot be used: [fe80::1%lo]:53");
        QTest::newRow("IPv6 listen") << QStringLiteral("listen=[::1]:53") << QStringLiteral("listen: the capture needs an IPv4 address and port: ::1");
    }
    void unplaceableListenAddressesAreRefused()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        Machine machine;
        MAKE_MACHINE_OR_SKIP(machine, "nameserver 10.250.0.53\n");
        Proxy proxy;
        configure(proxy, line + QLatin1Char('\n'));
        start(proxy, machine);
        QVERIFY(proxy.process.waitForFinished(20000));
        proxy.log += proxy.process.readAll();
        QVERIFY(proxy.process.exitCode() != 0);
        QVERIFY2(proxy.log.contains(error.toUtf8()), proxy.log.constData());
        QCOMPARE(captureRules(machine), QString());
        QCOMPARE(ask(machine, routerV4, blocked), unfiltered);
    }
};

QTEST_GUILESS_MAIN(DnsCaptureTest)
#include "tst_dnscapture.moc"
