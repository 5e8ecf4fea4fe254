// The DNS proxy capturing beside a real VPN: wg-quick over wireguard-go (userspace WireGuard
// on /dev/net/tun). Two network namespaces of the test's own joined by a veth pair: the
// "machine", where the daemon captures and the askers ask, and the "VPN server", holding the
// WireGuard peer and the DNS servers the VPN names (dnsdist answering every name with
// 198.51.100.99). The filtering resolver the proxy reaches is dnsdist on the machine's
// 10.250.0.54 (DoH), answering 192.0.2.10 and refusing blocked.quelmo.test, so every answer
// tells who gave it. The daemon and every asker run in a child cgroup of the test's own, the
// one the daemon is told to capture; nothing is attached anywhere else.
#include "CapturingProxySettings.h"
#include "NetworkNamespace.h"
#include "DnsPeers.h"
#include "ProviderState.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString name = QStringLiteral("www.quelmo.test");
const QString blocked = QStringLiteral("blocked.quelmo.test");
const QString proxyAnswer = QStringLiteral("192.0.2.10");
const QString vpnAnswer = QStringLiteral("198.51.100.99");
// The VPN server's end of the veth pair: WireGuard's endpoint.
const QString endpoint = QStringLiteral("10.77.0.1");
// An endpoint beyond it, reached by the machine's default route (which a full tunnel takes over).
const QString farEndpoint = QStringLiteral("10.78.0.1");

enum class Firewall { Nft, Iptables };

// One VPN as the machine's client sets it up.
struct Tunnel {
    QString clientAddresses;
    QString allowedIps;
    QString serverAddresses; // the peer's, holding the DNS servers too
    QStringList dns;         // the servers the VPN names: IPv4, a second IPv4, IPv6
    Firewall firewall = Firewall::Nft;
    bool meshRule = false;   // a mesh VPN's anti-spoof rule for 100.64.0.0/10
    // The filtering resolver on the VPN server's side, reached over the LAN (the server's end
    // is the machine's router) or, once a full tunnel is up, through the tunnel; the machine's
    // side of the tunnel is left down for the test to bring up.
    bool resolverBeyond = false;
    quint16 endpointPort = 51820; // the WireGuard endpoint's port as the machine sees it; another: at farEndpoint
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(Tunnel)

class VpnCaptureTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    TestCertificates m_certs;
    QString m_filterConfig;
    QString m_ownCgroup;     // the test's cgroup
    QString m_cgroup;        // its child, which the daemon captures
    bool m_cgroupSetting = false;
    QString m_pathWithNft;
    QString m_pathWithoutNft;
    QString m_keys[4];       // machine private, machine public, server private, server public
    int m_runs = 0;

    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil(condition, timeout);
    }
    QString write(const QString& fileName, const QByteArray& text) { return writeFile(m_dir.filePath(fileName), text); }
    static bool ipIn(const NetworkNamespace& ns, const QString& command)
    {
        return runCommand(QStringLiteral("ip"), QStringList{QStringLiteral("-n"), ns.name()} + command.split(QLatin1Char(' '))).ok();
    }
    static void stopProcess(QProcess& process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
        }
    }
    // Ends every process still in `ns` (ours all: peers, wireguard-go), by its id.
    static void endProcessesIn(const NetworkNamespace& ns)
    {
        for (const int signal : {SIGTERM, SIGKILL}) {
            const QStringList pids = runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), ns.name()})
                                         .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (pids.isEmpty())
                return;
            for (const QString& pid : pids)
                ::kill(pid_t(pid.toInt()), signal);
            waitFor([&] { return runCommand(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("pids"), ns.name()}).output.trimmed().isEmpty(); },
                    5s);
        }
    }

    // The machine and the VPN server with everything running in them.
    struct Setup {
        std::unique_ptr<NetworkNamespace> machine;
        std::unique_ptr<NetworkNamespace> server;
        QString etc;              // /etc/netns/<machine>
        QString machineInterface; // also the wg-quick file's name
        QString serverInterface;
        QString machineConf;
        QString serverConf;
        QString path;             // wg-quick's PATH
        QProcess filter;
        QProcess vpnDns;
        QProcess proxy;
        QByteArray proxyLog;
        QString proxyConfig;
        QString stateFile;

        // `dnsSeconds`: how long the resolver manager takes to set the VPN's DNS, which wg-quick
        // does between adding the tunnel's address and its routes.
        QStringList wgQuick(const QString& verb, const QString& conf, int dnsSeconds = 0) const
        {
            return {QStringLiteral("env"), QStringLiteral("PATH=") + path, QStringLiteral("QUELMO_RESOLV_FILE=") + etc + QStringLiteral("/resolv.conf"),
                    QStringLiteral("QUELMO_RESOLV_DELAY=%1").arg(dnsSeconds), QStringLiteral("wg-quick"), verb, conf};
        }
        ~Setup()
        {
            for (QProcess* process : {&proxy, &filter, &vpnDns})
                stopProcess(*process);
            for (const auto& [ns, conf] : {std::pair{machine.get(), machineConf}, std::pair{server.get(), serverConf}}) {
                if (!ns)
                    continue;
                // Down first: wireguard-go then removes its control socket from the host's /run.
                if (!conf.isEmpty())
                    ns->run(wgQuick(QStringLiteral("down"), conf)[0], wgQuick(QStringLiteral("down"), conf).mid(1));
                endProcessesIn(*ns);
            }
            for (const QString& interface : {machineInterface, serverInterface}) {
                if (!interface.isEmpty())
                    QFile::remove(QStringLiteral("/var/run/wireguard/%1.sock").arg(interface));
            }
            if (!etc.isEmpty())
                QDir(etc).removeRecursively();
        }
    };

    static QString wgConf(const QString& privateKey, const QString& addresses, const QString& extraInterface, const QString& peerKey,
                          const QString& peerLines)
    {
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n%3[Peer]\nPublicKey = %4\n%5")
            .arg(privateKey, addresses, extraInterface, peerKey, peerLines);
    }

    // Brings up both namespaces, the VPN and the peers; "" when all is up, else why not.
    QString bringUp(Setup& setup, const Tunnel& tunnel)
    {
        const int run = ++m_runs;
        QString whyNot;
        setup.machine = NetworkNamespace::create(&whyNot);
        if (setup.machine)
            setup.server = NetworkNamespace::create(&whyNot);
        if (!setup.server)
            return whyNot;
        const NetworkNamespace& machine = *setup.machine;
        const NetworkNamespace& server = *setup.server;
        if (!(ipIn(machine, QStringLiteral("link add vm0 type veth peer name vs0 netns ") + server.name()) &&
              ipIn(machine, QStringLiteral("addr add 10.77.0.2/24 dev vm0")) && ipIn(server, QStringLiteral("addr add %1/24 dev vs0").arg(endpoint)) &&
              ipIn(machine, QStringLiteral("link set vm0 up")) && ipIn(server, QStringLiteral("link set vs0 up"))))
            return QStringLiteral("cannot link the two namespaces");
        const bool placed = tunnel.resolverBeyond
                                ? ipIn(server, QStringLiteral("addr add 10.250.0.54/32 dev lo")) && ipIn(machine, QStringLiteral("route del 10.250.0.0/24 dev q0")) &&
                                      ipIn(machine, QStringLiteral("route replace default via ") + endpoint)
                                : ipIn(machine, QStringLiteral("addr add 10.250.0.54/32 dev lo"));
        if (!placed)
            return QStringLiteral("cannot place the filtering resolver's address");
        setup.etc = QStringLiteral("/etc/netns/") + machine.name();
        if (!QDir().mkpath(setup.etc))
            return QStringLiteral("cannot make ") + setup.etc;
        writeFile(setup.etc + QStringLiteral("/resolv.conf"), "nameserver 10.250.0.54\n");
        setup.path = QStringLiteral("%1:%2").arg(m_dir.filePath(QStringLiteral("shims")),
                                                 tunnel.firewall == Firewall::Nft ? m_pathWithNft : m_pathWithoutNft);

        // Interface names are seen host-wide (wireguard-go's socket in /run): made unique.
        const QString tag = QStringLiteral("qv%1r%2").arg(QCoreApplication::applicationPid()).arg(run);
        setup.machineInterface = tag + QLatin1Char('m');
        setup.serverInterface = tag + QLatin1Char('s');
        setup.serverConf = write(setup.serverInterface + QStringLiteral(".conf"),
                                 wgConf(m_keys[2], tunnel.serverAddresses, QStringLiteral("ListenPort = 51820\n"), m_keys[1],
                                        QStringLiteral("AllowedIPs = %1\n").arg(tunnel.clientAddresses))
                                     .toUtf8());
        // The machine's client names the machine's side by address /32 and /128, as VPN clients do.
        setup.machineConf = write(setup.machineInterface + QStringLiteral(".conf"),
                                  wgConf(m_keys[0], tunnel.clientAddresses, QStringLiteral("DNS = %1\n").arg(tunnel.dns.value(0) + QStringLiteral(", ") + tunnel.dns.value(2)),
                                         m_keys[3], QStringLiteral("Endpoint = %1:%2\nAllowedIPs = %3\n").arg(tunnel.endpointPort == 51820 ? endpoint : farEndpoint).arg(tunnel.endpointPort).arg(tunnel.allowedIps))
                                      .toUtf8());
        for (const QString& conf : {setup.serverConf, setup.machineConf})
            QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The server's DNS holds port 53 on its tunnel addresses: another endpoint port reaches
        // its WireGuard through a redirect.
        if (tunnel.endpointPort != 51820
            && !(ipIn(server, QStringLiteral("addr add %1/32 dev vs0").arg(farEndpoint)) && ipIn(machine, QStringLiteral("route replace default via ") + endpoint)
                 && server.run(QStringLiteral("nft"), {QStringLiteral("-f"), write(QStringLiteral("endpoint%1.nft").arg(run), QStringLiteral(
                        "table ip endpoint {\n  chain pre {\n    type nat hook prerouting priority dstnat; policy accept;\n"
                        "    ip daddr %1 udp dport %2 redirect to :51820\n  }\n}\n").arg(farEndpoint).arg(tunnel.endpointPort).toUtf8())}).ok()))
            return QStringLiteral("cannot place the endpoint beyond the server");
        for (const auto& [ns, conf] : {std::pair{&server, setup.serverConf}, std::pair{&machine, setup.machineConf}}) {
            if (ns == &machine && tunnel.resolverBeyond)
                break;
            const QStringList command = setup.wgQuick(QStringLiteral("up"), conf);
            const CommandOutput up = ns->run(command[0], command.mid(1));
            if (!up.ok())
                return QStringLiteral("wg-quick up failed: ") + up.output;
        }
        // wg-quick placed the firewall kind it was meant to.
        const bool nftTable = machine.run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("tables")})
                                  .output.contains(QStringLiteral("wg-quick-") + setup.machineInterface);
        const bool iptablesRule = machine.run(QStringLiteral("iptables-save"), {QStringLiteral("-t"), QStringLiteral("raw")})
                                      .output.contains(QStringLiteral("wg-quick(8) rule for ") + setup.machineInterface);
        const bool fullTunnel = tunnel.allowedIps.contains(QLatin1String("0.0.0.0/0")) && !tunnel.resolverBeyond;
        if (fullTunnel && (nftTable != (tunnel.firewall == Firewall::Nft) || iptablesRule != (tunnel.firewall == Firewall::Iptables)))
            return QStringLiteral("wg-quick did not place its rules with %1").arg(QLatin1String(tunnel.firewall == Firewall::Nft ? "nft" : "iptables"));
        if (tunnel.meshRule &&
            !machine.run(QStringLiteral("iptables"), QStringLiteral("-w -A INPUT -s 100.64.0.0/10 ! -i %1 -j DROP").arg(setup.machineInterface).split(QLatin1Char(' '))).ok())
            return QStringLiteral("cannot add the mesh VPN's rule");

        // The VPN's DNS servers, on the addresses its peer holds.
        QString locals = QStringLiteral("setLocal(\"%1:53\")\n").arg(tunnel.dns[0]);
        locals += QStringLiteral("addLocal(\"%1:53\")\naddLocal(\"[%2]:53\")\n").arg(tunnel.dns[1], tunnel.dns[2]);
        const QString vpnConfig = write(QStringLiteral("vpndns%1.conf").arg(run), QStringLiteral(
            "setSecurityPollSuffix(\"\")\nsetACL({\"0.0.0.0/0\", \"::/0\"})\n%1"
            "addAction(AllRule(), SpoofAction({\"%2\", \"2001:db8::99\"}))\n").arg(locals, vpnAnswer).toUtf8());
        const NetworkNamespace& filterNs = tunnel.resolverBeyond ? server : machine;
        for (const auto& [process, ns, config] : {std::tuple{&setup.vpnDns, &server, vpnConfig}, std::tuple{&setup.filter, &filterNs, m_filterConfig}}) {
            process->setProcessChannelMode(QProcess::MergedChannels);
            process->start(QStringLiteral("ip"), ns->execPrefix() + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"),
                                                                               QStringLiteral("--disable-syslog"), QStringLiteral("-C"), config});
        }
        if (!waitFor([&] {
                int error = -1;
                machine.runInside([&] { error = tcpConnect(QStringLiteral("10.250.0.54"), 443, 2s); });
                return error == 0;
            }))
            return QStringLiteral("the filtering resolver did not start: ") + QString::fromLocal8Bit(setup.filter.readAll());
        // Without the proxy, the VPN's own DNS answers through the tunnel on both families.
        for (const QString& server : tunnel.resolverBeyond ? QStringList() : QStringList{tunnel.dns[0], tunnel.dns[2]}) {
            if (!waitFor([&] { return askers(setup, {server, name}) == QStringLiteral("from=%1 a=%2\n").arg(server, vpnAnswer); }))
                return QStringLiteral("the VPN's DNS server %1 did not answer: %2").arg(server, QString::fromLocal8Bit(setup.vpnDns.readAll()));
        }
        return {};
    }

    // A program run in the captured cgroup inside the machine, which thus makes its sockets there.
    CommandOutput inCgroup(const Setup& setup, const QString& program, const QStringList& arguments) const
    {
        return runCommand(QStringLiteral("sh"), joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + setup.machine->execPrefix()
                                                    + QStringList{program} + arguments);
    }
    QString askers(const Setup& setup, const QStringList& arguments) const
    {
        // Room for a first miss over a new TLS connection on a busy machine; a later -t wins.
        const QStringList waiting = QStringList{QStringLiteral("-t"), QStringLiteral("15000")} + arguments;
        return inCgroup(setup, builtProgram("tests/QuelmoDNSProxy/dns_asker"), waiting).output;
    }

    void startProxy(Setup& setup)
    {
        const auto files = proxytest::writeCapturingProxySettings(m_dir.path(), ++m_runs, m_certs.caFile,
                                                                  m_cgroupSetting ? "captureCgroup=" + m_cgroup.toUtf8() + '\n' : QByteArray());
        QVERIFY(!files.config.isEmpty());
        setup.stateFile = files.stateFile;
        const QString config = setup.proxyConfig = files.config;
        setup.proxy.setProcessChannelMode(QProcess::MergedChannels);
        connect(&setup.proxy, &QProcess::readyRead, this, [&setup] { setup.proxyLog += setup.proxy.readAll(); });
        // The daemon lives in the cgroup it captures, as the unit does below the hierarchy's root.
        // Not through `ip netns exec`, which mounts a new /sys without the cgroup hierarchy: a
        // mount namespace of its own gets the machine's resolv.conf, then it enters the machine.
        setup.proxy.start(QStringLiteral("sh"), joinCgroupThenRun(m_cgroup) + QStringList{
            QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("--"),
            QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount --bind \"$1\" /etc/resolv.conf && netns=\"$2\" && shift 2 && exec nsenter --net=\"$netns\" -- \"$@\""),
            QStringLiteral("sh"), setup.etc + QStringLiteral("/resolv.conf"), QStringLiteral("/run/netns/") + setup.machine->name(),
            builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), QStringLiteral("--config"), config});
        QVERIFY(setup.proxy.waitForStarted());
    }
    static std::optional<ProviderState> state(const Setup& setup) { return ProviderState::read(setup.stateFile); }
    static bool serving(const Setup& setup)
    {
        const auto now = state(setup);
        return now && now->status == ProviderState::Status::Serving;
    }
    static QString said(const Setup& setup)
    {
        const auto now = state(setup);
        return now ? ProviderState::statusName(now->status) + QStringLiteral(": ") + now->reason : QStringLiteral("no state");
    }

    // Every kind of asker, each asking the VPN's servers; what each got that is not the proxy's
    // answer from the server it asked.
    QStringList wrongAnswers(const Setup& setup, const Tunnel& tunnel) const
    {
        QStringList wrong;
        const CommandOutput glibc = inCgroup(setup, QStringLiteral("getent"), {QStringLiteral("ahosts"), name});
        if (!glibc.output.contains(proxyAnswer) || !glibc.output.contains(QLatin1String("2001:db8::10")))
            wrong << QStringLiteral("glibc (getent ahosts %1): %2").arg(name, glibc.output.simplified().left(200));
        const CommandOutput refused = inCgroup(setup, QStringLiteral("getent"), {QStringLiteral("ahosts"), blocked});
        if (refused.exitCode != 2)
            wrong << QStringLiteral("glibc (getent ahosts %1), exit %2: %3").arg(blocked).arg(refused.exitCode).arg(refused.output.simplified().left(200));

        const QString ipv4 = tunnel.dns[0];
        const QString secondIpv4 = tunnel.dns[1];
        const QString ipv6 = tunnel.dns[2];
        for (const QString& server : {ipv4, ipv6}) {
            const QString out = inCgroup(setup, QStringLiteral("kdig"), {QLatin1Char('@') + server, name, QStringLiteral("A"), QStringLiteral("+short"),
                                                                         QStringLiteral("+retry=0"), QStringLiteral("+timeout=3")})
                                    .output.trimmed();
            if (out != proxyAnswer)
                wrong << QStringLiteral("kdig @%1: %2").arg(server, out.simplified());
        }

        // Sockets: connected (getpeername too), unconnected, a dual-stack socket asking an IPv4
        // server, and one socket asking two servers, whose answers each come from the server asked.
        struct Ask {
            bool connected;
            QStringList servers;
        };
        const QString mapped = QStringLiteral("::ffff:") + ipv4;
        const QList<Ask> asks{{true, {ipv4}}, {true, {ipv6}}, {false, {ipv4}}, {false, {ipv6}}, {false, {mapped}}, {false, {ipv4, secondIpv4}}};
        for (const Ask& ask : asks) {
            QStringList arguments{ask.servers.join(QLatin1Char(',')), name};
            if (ask.connected)
                arguments.prepend(QStringLiteral("-c"));
            const QString out = askers(setup, arguments);
            QString expected;
            for (const QString& server : ask.servers)
                expected += QStringLiteral("from=%1 a=%2%3\n").arg(server, proxyAnswer, ask.connected ? QStringLiteral(" peer=") + server : QString());
            if (out != expected)
                wrong << QStringLiteral("%1 socket asking %2: %3")
                             .arg(QLatin1String(ask.connected ? "connected" : "unconnected"), ask.servers.join(QLatin1String(" and ")), out.simplified());
        }
        return wrong;
    }

    static Tunnel vpn(const QString& allowedIps, Firewall firewall)
    {
        return {QStringLiteral("10.99.0.2/32, fd99::2/128"), allowedIps, QStringLiteral("10.99.0.1/24, 10.99.0.3/32, fd99::1/64"),
                {QStringLiteral("10.99.0.1"), QStringLiteral("10.99.0.3"), QStringLiteral("fd99::1")}, firewall, false};
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: network namespaces, cgroups and WireGuard need root");
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0)
            QSKIP("Skipped: no /dev/net/tun for wireguard-go");
        ::close(tun);
        const QString mount = cgroup2Mount();
        if (mount.isEmpty())
            QSKIP("Skipped: no cgroup version 2 hierarchy is mounted");
        for (const char* tool : {"wg-quick", "wg", "wireguard-go", "dnsdist", "kdig", "getent", "iptables", "nft", "unshare", "nsenter", "bpftool"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"),
                                                                           QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
                    .isEmpty())
                QSKIP(qPrintable(QStringLiteral("Skipped: %1 is not installed (scripts/install-deps)").arg(QLatin1String(tool))));
        }
        QVERIFY(m_dir.isValid());
        m_ownCgroup = mount + QStringLiteral("/quelmo-vpntest-%1").arg(QCoreApplication::applicationPid());
        m_cgroup = m_ownCgroup + QStringLiteral("/captured");
        if (!QDir().mkdir(m_ownCgroup) || !QDir().mkdir(m_cgroup))
            QSKIP(qPrintable(QStringLiteral("Skipped: cannot make the cgroup %1").arg(m_cgroup)));

        // Today's daemon refuses settings it does not know: the cgroup is named only to one that has it.
        const CommandOutput help = runCommand(builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"), {QStringLiteral("--help")});
        QVERIFY2(help.ok(), qPrintable(help.output));
        m_cgroupSetting = help.output.contains(QLatin1String("captureCgroup"));
        if (!m_cgroupSetting)
            qInfo("this daemon has no captureCgroup setting: it captures with its table alone");

        // wg-quick sets the VPN's DNS through resolvconf: this one writes the machine's own
        // resolv.conf (the one `ip netns exec` mounts) and never the host's. Short resolver
        // time-outs keep a failing look-up from costing glibc's 20 s.
        const QString shims = m_dir.filePath(QStringLiteral("shims"));
        QVERIFY(QDir().mkpath(shims));
        const QString resolvconf = write(QStringLiteral("shims/resolvconf"),
                                         "#!/bin/sh\n"
                                         "set -e\n"
                                         "[ -n \"$QUELMO_RESOLV_FILE\" ] || exit 1\n"
                                         "saved=\"$(dirname \"$0\")/$(basename \"$(dirname \"$QUELMO_RESOLV_FILE\")\").before\"\n"
                                         "case \"$1\" in\n"
                                         "  -a) sleep \"${QUELMO_RESOLV_DELAY:-0}\"; cp \"$QUELMO_RESOLV_FILE\" \"$saved\"; { cat; echo 'options timeout:2 attempts:1'; } > \"$QUELMO_RESOLV_FILE\" ;;\n"
                                         "  -d) [ ! -f \"$saved\" ] || { cat \"$saved\" > \"$QUELMO_RESOLV_FILE\"; rm -f \"$saved\"; } ;;\n"
                                         "esac\n");
        QVERIFY(QFile::setPermissions(resolvconf, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // wg-quick uses nft when it finds it, else iptables: a folder with every system program
        // but nft makes it take iptables.
        const QString noNft = m_dir.filePath(QStringLiteral("nonft"));
        QVERIFY(QDir().mkpath(noNft));
        for (const QString& folder : {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}) {
            for (const QFileInfo& program : QDir(folder).entryInfoList(QDir::Files | QDir::Executable)) {
                if (program.fileName() != QLatin1String("nft"))
                    QFile::link(program.absoluteFilePath(), noNft + QLatin1Char('/') + program.fileName());
            }
        }
        const QStringList userPrograms{QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
        QVERIFY2(QStandardPaths::findExecutable(QStringLiteral("nft"), userPrograms).isEmpty(), "nft is in a folder of user programs");
        m_pathWithoutNft = noNft + QLatin1Char(':') + userPrograms.join(QLatin1Char(':'));
        m_pathWithNft = QStringLiteral("/usr/local/sbin:/usr/sbin:/sbin:") + userPrograms.join(QLatin1Char(':'));

        for (int i = 0; i < 4; i += 2) {
            const CommandOutput key = runCommand(QStringLiteral("wg"), {QStringLiteral("genkey")});
            QVERIFY(key.ok());
            m_keys[i] = key.output.trimmed();
            QProcess pub;
            pub.start(QStringLiteral("wg"), {QStringLiteral("pubkey")});
            pub.write(m_keys[i].toLatin1() + '\n');
            pub.closeWriteChannel();
            QVERIFY(pub.waitForFinished(10000) && pub.exitCode() == 0);
            m_keys[i + 1] = QString::fromLatin1(pub.readAll()).trimmed();
        }

        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs, QStringLiteral("IP:10.250.0.54")), QString());
        m_filterConfig = write(QStringLiteral("filter.conf"), QStringLiteral(
            "setSecurityPollSuffix(\"\")\n"
            "setACL({\"0.0.0.0/0\", \"::/0\"})\n"
            "setLocal(\"10.250.0.54:53\")\n"
            "addDOHLocal(\"10.250.0.54:443\", \"%1\", \"%2\", \"/dns-query\", { exactPathMatching = false })\n"
            "addAction(AndRule({HTTPPathRule(\"/dns-query/client1\"), QNameRule(\"%3\")}), RCodeAction(DNSRCode.REFUSED))\n"
            "addAction(AllRule(), SpoofAction({\"%4\", \"2001:db8::10\"}))\n")
                                                                  .arg(m_certs.certFile, m_certs.keyFile, blocked, proxyAnswer)
                                                                  .toUtf8());
    }

    void cleanupTestCase()
    {
        // Whatever still runs in our cgroups is ours; then they go.
        for (const QString& cgroup : {m_cgroup, m_ownCgroup}) {
            if (cgroup.isEmpty() || !QDir(cgroup).exists())
                continue;
            for (const QByteArray& pid : readAll(cgroup + QStringLiteral("/cgroup.procs")).split('\n')) {
                if (!pid.isEmpty())
                    ::kill(pid_t(pid.toInt()), SIGKILL);
            }
            waitFor([&] { return readAll(cgroup + QStringLiteral("/cgroup.procs")).trimmed().isEmpty(); }, 5s);
            QDir().rmdir(cgroup);
        }
    }

    // Whatever the VPN, every asker gets the proxy's answer from the server it asked, and the
    // state says serving.
    void everyAskerGetsTheProxysAnswer_data()
    {
        QTest::addColumn<Tunnel>("tunnel");
        const QString full = QStringLiteral("0.0.0.0/0, ::/0");
        QTest::newRow("full tunnel, wg-quick with nft") << vpn(full, Firewall::Nft);
        QTest::newRow("full tunnel, wg-quick with iptables") << vpn(full, Firewall::Iptables);
        QTest::newRow("split tunnel") << vpn(QStringLiteral("10.99.0.0/24, fd99::/64"), Firewall::Nft);
        // A mesh VPN's client: its resolver on 100.100.100.100, and answers from its range
        // dropped unless they came in on its interface.
        QTest::newRow("mesh VPN's anti-spoof rule")
            << Tunnel{QStringLiteral("100.101.1.2/32, fd7a:115c:a1e0::2/128"), QStringLiteral("100.64.0.0/10, fd7a:115c:a1e0::/48"),
                      QStringLiteral("100.101.1.1/32, 100.100.100.100/32, 100.100.100.101/32, fd7a:115c:a1e0::53/128"),
                      {QStringLiteral("100.100.100.100"), QStringLiteral("100.100.100.101"), QStringLiteral("fd7a:115c:a1e0::53")},
                      Firewall::Nft, true};
    }
    void everyAskerGetsTheProxysAnswer()
    {
        QFETCH(Tunnel, tunnel);
        Setup setup;
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        startProxy(setup);
        const bool wasServing = waitFor([&] { return serving(setup); });
        // Every asker is tried even when the state is wrong, so a failure shows all that broke.
        QStringList wrong = wrongAnswers(setup, tunnel);
        if (!wasServing || !serving(setup))
            wrong.prepend(QStringLiteral("state: ") + said(setup));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n')) + QStringLiteral("\n--- the proxy's log:\n") + QString::fromUtf8(setup.proxyLog)));
    }

    // A full tunnel whose endpoint is on port 53, coming up while the proxy serves: its datagrams
    // are no DNS queries, and the proxy answers them as every datagram the capture brings, so
    // none reaches the endpoint and the tunnel never connects; the log names wireguard-go, and
    // the machine's DNS is the proxy's all along.
    void aTunnelToAnEndpointOnPort53IsNamedAndNeverConnects()
    {
        Setup setup;
        Tunnel tunnel = vpn(QStringLiteral("0.0.0.0/0, ::/0"), Firewall::Nft);
        tunnel.endpointPort = 53;
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        const QStringList down = setup.wgQuick(QStringLiteral("down"), setup.machineConf);
        QVERIFY(setup.machine->run(down[0], down.mid(1)).ok());
        // What reaches the endpoint's port 53, counted as it arrives at the VPN server.
        QVERIFY(setup.server->run(QStringLiteral("nft"), {QStringLiteral("-f"), write(QStringLiteral("endpoint-count.nft"), QStringLiteral(
            "table ip reached {\n  counter endpoint {}\n  chain pre {\n    type filter hook prerouting priority -400; policy accept;\n"
            "    ip daddr %1 udp dport 53 counter name endpoint\n  }\n}\n").arg(farEndpoint).toUtf8())}).ok());
        startProxy(setup);
        QVERIFY2(waitFor([&] { return serving(setup); }), qPrintable(said(setup) + QStringLiteral("\n") + QString::fromUtf8(setup.proxyLog)));

        // Up in the captured cgroup, so wireguard-go's socket is one the programs see.
        const CommandOutput up = inCgroup(setup, QStringLiteral("env"), setup.wgQuick(QStringLiteral("up"), setup.machineConf).mid(1));
        QVERIFY2(up.ok(), qPrintable(up.output));
        const auto reached = [&] {
            return setup.server->run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("counter"), QStringLiteral("ip"),
                                                             QStringLiteral("reached"), QStringLiteral("endpoint")}).output;
        };
        const auto named = [&] {
            return setup.proxyLog.contains("not DNS messages are answered by the proxy and go nowhere else "
                                           "(a VPN whose server is on UDP port 53 does not connect while protection is on): wireguard-go (pid ");
        };
        // A datagram into the tunnel (with the mark the capture leaves alone) starts a handshake,
        // which is answered here, or goes on.
        askers(setup, {QStringLiteral("-m"), QStringLiteral("0x71646e73"), QStringLiteral("-t"), QStringLiteral("1000"), tunnel.dns[0], name});
        QVERIFY2(waitFor([&] { return named() || !reached().contains(QLatin1String("packets 0 ")); }, 30s), setup.proxyLog.constData());
        QVERIFY2(reached().contains(QLatin1String("packets 0 ")), qPrintable(reached()));
        QVERIFY2(named(), setup.proxyLog.constData());
        const QString handshakes = setup.machine->run(QStringLiteral("wg"), {QStringLiteral("show"), setup.machineInterface, QStringLiteral("latest-handshakes")}).output;
        QVERIFY2(handshakes.trimmed().endsWith(QLatin1String("\t0")), qPrintable(handshakes));
        const QStringList wrong = wrongAnswers(setup, tunnel);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    // A socket tied to the VPN's link is answered by the proxy too, from the server it asked:
    // bound by name, by IP(V6)_UNICAST_IF, and as systemd-resolved asks a link's server.
    void socketsBoundToTheVpnsLinkGetTheProxysAnswer()
    {
        Setup setup;
        const Tunnel tunnel = vpn(QStringLiteral("10.99.0.0/24, fd99::/64"), Firewall::Nft);
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        startProxy(setup);
        QVERIFY2(waitFor([&] { return serving(setup); }), qPrintable(said(setup) + QStringLiteral("\n") + QString::fromUtf8(setup.proxyLog)));
        QStringList wrong;
        for (const QString& server : {tunnel.dns[0], tunnel.dns[2]}) {
            // -b SO_BINDTODEVICE, -u IP(V6)_UNICAST_IF, -r bound to connect, unbound to send.
            for (const QString& binding : {QStringLiteral("-b"), QStringLiteral("-u"), QStringLiteral("-r")}) {
                const bool connected = binding == QLatin1String("-r");
                const QString out = askers(setup, {binding, setup.machineInterface, server, name});
                const QString expected = QStringLiteral("from=%1 a=%2%3\n").arg(server, proxyAnswer, connected ? QStringLiteral(" peer=") + server : QString());
                if (out != expected)
                    wrong << QStringLiteral("%1 %2: %3").arg(binding, server, out.simplified());
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    }

    // Sockets of another network namespace (a container's) are left alone, even in the cgroup
    // the daemon captures: they reach their own namespace's server.
    void aContainersDnsIsLeftAlone()
    {
        Setup setup;
        const Tunnel tunnel = vpn(QStringLiteral("10.99.0.0/24, fd99::/64"), Firewall::Nft);
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        QString noContainer;
        const std::unique_ptr<NetworkNamespace> container = NetworkNamespace::create(&noContainer);
        QVERIFY2(container, qPrintable(noContainer));
        QVERIFY(ipIn(*container, QStringLiteral("addr add 10.250.0.53/32 dev lo")));
        const QString config = write(QStringLiteral("container.conf"), "setSecurityPollSuffix(\"\")\nsetACL({\"0.0.0.0/0\"})\n"
                                                                       "setLocal(\"10.250.0.53:53\")\naddAction(AllRule(), SpoofAction({\"203.0.113.7\"}))\n");
        QProcess dnsdist;
        dnsdist.setProcessChannelMode(QProcess::MergedChannels);
        dnsdist.start(QStringLiteral("ip"), container->execPrefix() + QStringList{QStringLiteral("dnsdist"), QStringLiteral("--supervised"),
                                                                               QStringLiteral("--disable-syslog"), QStringLiteral("-C"), config});
        const auto askContainer = [&](const QStringList& options) {
            return runCommand(QStringLiteral("sh"), joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + container->execPrefix()
                                                        + QStringList{builtProgram("tests/QuelmoDNSProxy/dns_asker")} + options
                                                        + QStringList{QStringLiteral("10.250.0.53"), name})
                .output;
        };
        const QString itsOwn = QStringLiteral("from=10.250.0.53 a=203.0.113.7");
        QVERIFY2(waitFor([&] { return askContainer({}) == itsOwn + QLatin1Char('\n'); }), dnsdist.readAll().constData());

        startProxy(setup);
        QVERIFY2(waitFor([&] { return serving(setup); }), qPrintable(said(setup) + QStringLiteral("\n") + QString::fromUtf8(setup.proxyLog)));
        QCOMPARE(askContainer({}), itsOwn + QLatin1Char('\n'));
        QCOMPARE(askContainer({QStringLiteral("-c")}), itsOwn + QStringLiteral(" peer=10.250.0.53\n"));
        stopProcess(dnsdist);
        endProcessesIn(*container);
    }

    // The daemon killed with SIGKILL takes its programs with it, and once the unit's stop
    // command has run (as systemd runs it after any end) the VPN's own DNS answers again at once.
    void aKilledDaemonLeavesTheVpnItsDns()
    {
        Setup setup;
        const Tunnel tunnel = vpn(QStringLiteral("0.0.0.0/0, ::/0"), Firewall::Nft);
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        startProxy(setup);
        QVERIFY2(waitFor([&] { return serving(setup); }), qPrintable(said(setup) + QStringLiteral("\n") + QString::fromUtf8(setup.proxyLog)));
        const QString fromVpn = QStringLiteral("from=%1 a=%2\n").arg(tunnel.dns[0], vpnAnswer);
        QCOMPARE(askers(setup, {tunnel.dns[0], name}), QStringLiteral("from=%1 a=%2\n").arg(tunnel.dns[0], proxyAnswer));

        const auto attached = [&] {
            return runCommand(QStringLiteral("bpftool"), {QStringLiteral("cgroup"), QStringLiteral("show"), m_cgroup}).output.trimmed();
        };
        if (m_cgroupSetting)
            QVERIFY(!attached().isEmpty());

        QVERIFY(::kill(pid_t(setup.proxy.processId()), SIGKILL) == 0);
        QVERIFY(setup.proxy.waitForFinished(10000));
        // Nothing is left attached to the cgroup: programs held by the daemon's links go with it.
        QVERIFY2(waitFor([&] { return attached().isEmpty(); }, 10s), qPrintable(attached()));
        const CommandOutput stopPost = setup.machine->run(builtProgram("QuelmoDNSProxy/quelmo-dnsproxy"),
                                                          {QStringLiteral("--config"), setup.proxyConfig, QStringLiteral("--release-capture")});
        QVERIFY2(stopPost.ok(), qPrintable(stopPost.output));
        // The first query after it is answered by the VPN's server within a second of its sending
        // (starting the stop command and the asker is the machine's time, not the capture's).
        QCOMPARE(askers(setup, {QStringLiteral("-t"), QStringLiteral("1000"), tunnel.dns[0], name}), fromVpn);
        const CommandOutput glibc = inCgroup(setup, QStringLiteral("getent"), {QStringLiteral("ahosts"), name});
        QVERIFY2(glibc.output.contains(vpnAnswer), qPrintable(glibc.output));
    }

    // A full tunnel coming up while the proxy serves, its filtering resolver reached over the
    // LAN until the routes move into the tunnel: asked every 0.25 s from 0 to 6 s after wg-quick
    // returns, each asker waiting a second, none is lost after the first second. Also when the
    // routes move 2 s after the tunnel's address (a slow resolver manager), so a renewal on the
    // new address alone would be made on the LAN again.
    void aTunnelComingUpCostsAtMostASecond_data()
    {
        QTest::addColumn<int>("dnsSeconds");
        QTest::newRow("wg-quick full tunnel") << 0;
        QTest::newRow("routes 2 s after the address") << 2;
    }
    void aTunnelComingUpCostsAtMostASecond()
    {
        QFETCH(int, dnsSeconds);
        Setup setup;
        Tunnel tunnel = vpn(QStringLiteral("0.0.0.0/0, ::/0"), Firewall::Nft);
        tunnel.resolverBeyond = true;
        const QString whyNot = bringUp(setup, tunnel);
        QVERIFY2(whyNot.isEmpty(), qPrintable(whyNot));
        startProxy(setup);
        QVERIFY2(waitFor([&] { return serving(setup); }), qPrintable(said(setup) + QStringLiteral("\n") + QString::fromUtf8(setup.proxyLog)));
        // Each name asked once, so every answer comes from the resolver, not the cache.
        const auto expected = [](const QString& asked) { return QStringLiteral("from=%1 a=%2\n").arg(asked, proxyAnswer); };
        QCOMPARE(askers(setup, {endpoint, QStringLiteral("before.quelmo.test")}), expected(endpoint));

        const QStringList up = setup.wgQuick(QStringLiteral("up"), setup.machineConf, dnsSeconds);
        const CommandOutput wgQuick = setup.machine->run(up[0], up.mid(1));
        QVERIFY2(wgQuick.ok(), qPrintable(wgQuick.output));
        QElapsedTimer sinceUp;
        sinceUp.start();
        struct Ask {
            qint64 at = 0;
            qint64 answeredAt = -1;
            std::unique_ptr<QProcess> asker;
        };
        std::vector<Ask> asks;
        asks.reserve(25); // the handlers hold references
        for (int i = 0; i <= 24; ++i) {
            const qint64 at = i * 250;
            QTest::qWait(int(std::max<qint64>(0, at - sinceUp.elapsed())));
            Ask& ask = asks.emplace_back(Ask{sinceUp.elapsed(), -1, std::make_unique<QProcess>()});
            connect(ask.asker.get(), &QProcess::finished, this, [&ask, &sinceUp] { ask.answeredAt = sinceUp.elapsed(); });
            ask.asker->start(QStringLiteral("sh"), joinCgroupThenRun(m_cgroup) + QStringList{QStringLiteral("ip")} + setup.machine->execPrefix()
                                                       + QStringList{builtProgram("tests/QuelmoDNSProxy/dns_asker"), QStringLiteral("-t"),
                                                                     QStringLiteral("1000"), endpoint, QStringLiteral("up%1.quelmo.test").arg(i)});
        }
        QStringList lost;
        qint64 firstAnswer = -1;
        for (Ask& ask : asks) {
            QVERIFY(ask.asker->state() == QProcess::NotRunning || ask.asker->waitForFinished(20000));
            const QString out = QString::fromUtf8(ask.asker->readAllStandardOutput());
            const bool answered = out == expected(endpoint);
            if (answered && (firstAnswer < 0 || ask.answeredAt < firstAnswer))
                firstAnswer = ask.answeredAt;
            if (!answered && ask.at >= 1000)
                lost << QStringLiteral("asked at +%1 ms: %2").arg(ask.at).arg(out.simplified());
        }
        qInfo("the first answer came %lld ms after wg-quick up returned; %lld asks from +1 s lost", firstAnswer, qlonglong(lost.size()));
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char('\n')) + QStringLiteral("\n--- the proxy's log:\n") + QString::fromUtf8(setup.proxyLog)));
    }
};

QTEST_GUILESS_MAIN(VpnCaptureTest)
#include "tst_vpncapture.moc"
