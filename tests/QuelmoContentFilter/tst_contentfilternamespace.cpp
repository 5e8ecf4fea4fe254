// The daemon in a network namespace of the test's own: real iptables chains, a real netfilter
// queue and real connects, with no packet able to leave the namespace.

#include <NetworkNamespace.h>
#include <ProviderStateSource.h>
#include <SystemConfigStore.h>
#include <WatchdogListener.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString chain = QStringLiteral("QUELMO-CONTENTFILTER");
// How a connect the filter refuses fails: its socket is ended while the SYN waits for a verdict.
// (Another tool's REJECT answers with a reset: ECONNREFUSED.)
constexpr int refused = ECONNABORTED;
// Long enough for a reset to come back on a slow machine; a refusal ends the wait at once.
constexpr auto refusalWait = 10s;
// An allowed SYN to an outside address goes nowhere: give up soon.
constexpr auto passWait = 300ms;
// SYNs that may wait for a verdict before the queue lets new ones pass.
constexpr int queueLength = 16;
const QString repairNote = QStringLiteral("were changed by another program; placing them again");

const char* blockedAddress(const QString& program)
{
    return program == QLatin1String("iptables") ? "8.8.8.8" : "2001:4860:4860::8888";
}

QStringList words(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); }
// An iptables command on the table of our chains.
QStringList ours(const char* text) { return QStringList{QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("security")} + words(text); }

bool hasNetAdmin()
{
    if (::geteuid() == 0)
        return true;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> 12) & 1;   // CAP_NET_ADMIN
    }
    return false;
}

} // namespace

class ContentFilterNamespaceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetworkNamespace> m_ns;
    QTemporaryDir m_dir;
    std::unique_ptr<SystemConfigStore> m_store;
    QProcess m_daemon;
    QByteArray m_output;
    QString m_configFile;
    std::unique_ptr<WatchdogListener> m_watchdog;
    // iptables writes nftables here, whose changes the kernel announces: the daemon then mends at
    // once and its timer waits an hour, so every repair below comes from an announcement.
    bool m_announced = false;

    // Every table of a family, as iptables-save lists them.
    QString ruleset(const QString& program) const { return m_ns->run(program + QStringLiteral("-save"), {}).output; }
    // Our jump and a queue rule in place, whatever the table.
    bool chainInstalled(const QString& program) const
    {
        const QString listed = ruleset(program);
        return listed.contains(QStringLiteral(" -j ") + chain + QLatin1Char('\n')) && listed.contains(QLatin1String("NFQUEUE"));
    }
    bool anyChainLeft() const
    {
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            if (ruleset(program).contains(chain))
                return true;
        }
        return false;
    }
    // HTTPS SYNs the IPv4 chain has sent to the queue so far (by its rules of the listed addresses).
    qint64 queuedIPv4() const
    {
        const auto listing = m_ns->run(QStringLiteral("iptables"), ours("-L QUELMO-CONTENTFILTER -v -x -n"));
        qint64 queued = -1;
        for (const QString& line : listing.output.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("NFQUEUE")) && line.contains(QLatin1String("dpt:443")))
                queued = std::max<qint64>(queued, 0) + line.split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0).toLongLong();
        }
        return queued;
    }
    // The first rule of the security table's OUTPUT and our chain, as iptables lists them.
    QString rules(const QString& program) const
    {
        return m_ns->run(program, ours("-S QUELMO-CONTENTFILTER")).output + m_ns->run(program, ours("-S OUTPUT 1")).output;
    }
    bool jumpFirst(const QString& program) const
    {
        return m_ns->run(program, ours("-S OUTPUT 1")).output.trimmed().endsWith(QStringLiteral(" -j ") + chain);
    }
    bool serving() const
    {
        const auto state = ProviderState::read(providerStateFile(m_dir.path(), SystemConfigKind::ContentFilter));
        return state && state->status == ProviderState::Status::Serving;
    }
    int notes()
    {
        m_output += m_daemon.readAll();
        return int(QString::fromUtf8(m_output).count(repairNote));
    }
    bool waitFor(const std::function<bool()>& condition)
    {
        QDeadlineTimer deadline(30s);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            m_daemon.waitForReadyRead(100);
            m_output += m_daemon.readAll();
        }
        return true;
    }
    bool outputContains(const QString& line)
    {
        return waitFor([&] {
            m_output += m_daemon.readAll();
            return QString::fromUtf8(m_output).contains(line);
        });
    }
    void setEnabled(bool enabled)
    {
        SystemConfiguration configuration;
        configuration.enabled = enabled;
        configuration.filterSockets = true;
        QCOMPARE(m_store->saveNow(SystemConfigKind::ContentFilter, configuration), QString());
    }
    void startDaemon(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment(), QString configFile = {})
    {
        m_output.clear();
        if (configFile.isEmpty())
            configFile = m_configFile;
        // As the service manager runs it, with a watchdog (a ping every 100 ms).
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), m_watchdog->path());
        environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("200000"));
        m_daemon.setProcessEnvironment(environment);
        m_daemon.start(QStringLiteral("ip"), m_ns->execPrefix() + QStringList{QStringLiteral(QUELMO_CONTENTFILTER_BINARY),
                                                                              QStringLiteral("--config"), configFile});
        QVERIFY(m_daemon.waitForStarted());
    }
    // Started with `configFile` (default: the test's), filtering both families.
    bool startFiltering(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), const QString& configFile = {})
    {
        startDaemon(environment, configFile);
        return outputContains(QStringLiteral("Content filter starting — blocking 42 DoH endpoints"))
            && waitFor([&] { return chainInstalled(QStringLiteral("iptables")) && chainInstalled(QStringLiteral("ip6tables")); });
    }
    // Another tool's REJECT of one address's HTTPS in the filter table, added or deleted.
    bool anotherToolsReject(const char* action) const
    {
        return m_ns->run(QStringLiteral("iptables"), words("-w") + QStringList{QString::fromLatin1(action)}
                                                         + words("OUTPUT -d 10.7.0.2 -p tcp --dport 443 -j REJECT"))
            .ok();
    }
    // The arguments the content filter's unit runs it with after it stopped, however it stopped.
    static QStringList unitStopPostArguments()
    {
        QFile unit(qEnvironmentVariable("QUELMO_SOURCE_DIR") + QStringLiteral("/packaging/systemd/quelmo-contentfilter.service.in"));
        if (!unit.open(QIODevice::ReadOnly))
            return {};
        const auto match = QRegularExpression(QStringLiteral("^ExecStopPost=\\+@QUELMO_INSTALL_BINDIR@/quelmo-contentfilter (.*)$"),
                                              QRegularExpression::MultilineOption)
                               .match(QString::fromUtf8(unit.readAll()));
        return match.hasMatch() ? match.captured(1).split(QLatin1Char(' ')) : QStringList();
    }
    int connectInside(const QString& address, quint16 port, std::chrono::milliseconds timeout) const
    {
        int error = -1;
        m_ns->runInside([&] { error = tcpConnect(address, port, timeout); });
        // Nothing answers behind the namespace's link: a SYN let through waits out the time-out or,
        // once an earlier one found no neighbour, is unreachable at once. Both mean it passed.
        return error == EHOSTUNREACH ? ETIMEDOUT : error;
    }

private slots:
    void initTestCase()
    {
        QString whyNot = QStringLiteral("network namespaces need root or CAP_NET_ADMIN");
        if (hasNetAdmin())
            m_ns = NetworkNamespace::create(&whyNot);
        if (!m_ns)
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));
        QVERIFY(m_dir.isValid());
        m_store = std::make_unique<SystemConfigStore>(m_dir.filePath(QStringLiteral("system")));
        m_watchdog = std::make_unique<WatchdogListener>(m_dir.filePath(QStringLiteral("notify")));
        QVERIFY(m_watchdog->isListening());

        QFile config(m_dir.filePath(QStringLiteral("contentfilter.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        m_announced = m_ns->run(QStringLiteral("iptables"), {QStringLiteral("-V")}).output.contains(QLatin1String("nf_tables"));
        config.write("systemConfigDir=" + m_store->directory().toUtf8() + "\nproviderStateDir=" + m_dir.path().toUtf8()
                     + "\ncheckInterval=" + (m_announced ? "3600" : "1") + "\nqueueNumber=3\nqueueLength=" + QByteArray::number(queueLength) + "\n");
        config.close();

        m_configFile = config.fileName();

        setEnabled(true);
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        startDaemon();
        QVERIFY(outputContains(QStringLiteral("Content filter starting — blocking 42 DoH endpoints")));
        // The IPv6 chain is installed last: once it is there, the filter is in place.
        QVERIFY2(waitFor([&] { return chainInstalled(QStringLiteral("ip6tables")); }), m_output.constData());
        QVERIFY(chainInstalled(QStringLiteral("iptables")));
    }

    void cleanupTestCase()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
        m_ns.reset();
    }

    void listedAddressesAreRefusedAtOnce()
    {
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
        QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), refused);
        QVERIFY(outputContains(QStringLiteral("Blocked DoH connection to 8.8.8.8:443")));
        QVERIFY(outputContains(QStringLiteral("Blocked DoH connection to 2001:4860:4860::8888:443")));
    }

    // Started by mistake while one runs: it exits at once and the running filter keeps its chains.
    void aSecondCopyLeavesTheRunningOneAlone()
    {
        QProcess copy;
        copy.setProcessChannelMode(QProcess::MergedChannels);
        copy.start(QStringLiteral("ip"), m_ns->execPrefix() + QStringList{QStringLiteral(QUELMO_CONTENTFILTER_BINARY),
                                                                          QStringLiteral("--config"), m_configFile});
        QVERIFY(copy.waitForFinished(10'000));
        const QString said = QString::fromUtf8(copy.readAll());
        QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
        QVERIFY(copy.exitCode() != 0);
        QVERIFY2(said.contains(QStringLiteral("quelmo-contentfilter: another copy is already running (pid %1)").arg(m_daemon.processId())),
                 qPrintable(said));
        QVERIFY(chainInstalled(QStringLiteral("iptables")));
        QVERIFY(chainInstalled(QStringLiteral("ip6tables")));
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
    }

    // Only what the filter refuses is queued: other HTTPS, to an outside address or a listener
    // of this machine, goes out without asking the filter.
    void unlistedAddressesNeverReachTheQueue()
    {
        const qint64 before = queuedIPv4();
        QVERIFY(before >= 0);
        bool listening = false;
        int loopback = -1;
        m_ns->runInside([&] {
            TcpListener listener(QStringLiteral("127.0.0.1"), 443);
            listening = listener.isListening();
            loopback = tcpConnect(QStringLiteral("127.0.0.1"), 443, refusalWait);
            listener.drain();
        });
        QCOMPARE(connectInside(QStringLiteral("192.0.2.1"), 443, passWait), ETIMEDOUT);
        QVERIFY(listening);
        QCOMPARE(loopback, 0);
        QCOMPARE(queuedIPv4(), before);
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
        QVERIFY(queuedIPv4() > before);
    }

    // Other ports never reach the queue; DNS over TLS is refused outright, whatever the address.
    void otherPortsAreNeverQueued()
    {
        const qint64 before = queuedIPv4();
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 53, passWait), ETIMEDOUT);
        QCOMPARE(connectInside(QStringLiteral("192.0.2.1"), 853, refusalWait), refused);
        QCOMPARE(queuedIPv4(), before);
    }

    // Another tool's rules in the filter table decide before the filter is asked: its REJECT of a
    // listed address refuses with a reset before that SYN is queued, and a mark another tool set
    // is what its rule sees (an exact match: no bit of ours is on the packet); what they let pass
    // is queued, and a listed address refused.
    void otherToolsRulesAfterOurJumpStillApply_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("rejected");
        QTest::addColumn<QString>("marked");
        QTest::addColumn<QString>("blocked");
        QTest::newRow("IPv4") << "iptables" << "8.8.4.4" << "10.53.35.2" << "8.8.8.8";
        QTest::newRow("IPv6") << "ip6tables" << "2001:4860:4860::8844" << "2001:db8:53:35::2" << "2001:4860:4860::8888";
    }
    void otherToolsRulesAfterOurJumpStillApply()
    {
        QFETCH(QString, program);
        QFETCH(QString, rejected);
        QFETCH(QString, marked);
        QFETCH(QString, blocked);
        const QList<QStringList> added{
            QStringList{QStringLiteral("OUTPUT"), QStringLiteral("-d"), rejected, QStringLiteral("-p"), QStringLiteral("tcp"),
                        QStringLiteral("--dport"), QStringLiteral("443"), QStringLiteral("-j"), QStringLiteral("REJECT")},
            QStringList{QStringLiteral("OUTPUT"), QStringLiteral("-t"), QStringLiteral("mangle"), QStringLiteral("-d"), marked,
                        QStringLiteral("-p"), QStringLiteral("tcp"), QStringLiteral("-j"), QStringLiteral("MARK"),
                        QStringLiteral("--set-xmark"), QStringLiteral("0x100/0xffffffff")},
            QStringList{QStringLiteral("OUTPUT"), QStringLiteral("-d"), marked, QStringLiteral("-m"), QStringLiteral("mark"),
                        QStringLiteral("--mark"), QStringLiteral("0x100"), QStringLiteral("-j"), QStringLiteral("REJECT")},
        };
        for (const QStringList& rule : added)
            QVERIFY(m_ns->run(program, QStringList{QStringLiteral("-w"), QStringLiteral("-A")} + rule).ok());
        QVERIFY(jumpFirst(program));

        const qint64 before = queuedIPv4();
        QCOMPARE(connectInside(rejected, 443, refusalWait), ECONNREFUSED);
        QCOMPARE(connectInside(rejected, 444, passWait), ETIMEDOUT);
        QCOMPARE(connectInside(marked, 443, refusalWait), ECONNREFUSED);
        if (program == QLatin1String("iptables"))
            QCOMPARE(queuedIPv4(), before);   // refused before our queue
        QCOMPARE(connectInside(blocked, 443, refusalWait), refused);

        for (const QStringList& rule : added)
            QVERIFY(m_ns->run(program, QStringList{QStringLiteral("-w"), QStringLiteral("-D")} + rule).ok());
        QCOMPARE(connectInside(rejected, 443, refusalWait), refused);
    }

    // A firewall in the filter table that lets HTTPS out (ufw's "deny outgoing" with "allow out
    // 443"), or another tool's ACCEPT of everything ahead of every rule: their accept ends only
    // the filter table, and DoH is still refused after it, while other HTTPS passes.
    void doHStaysRefusedBesideAFirewallThatAllowsHttps_data()
    {
        QTest::addColumn<QList<QStringList>>("setup");
        QTest::addColumn<QList<QStringList>>("undo");
        QTest::newRow("deny outgoing, allow out 443")
            << QList<QStringList>{words("-w -P OUTPUT DROP"), words("-w -A OUTPUT -o lo -j ACCEPT"),
                                  words("-w -A OUTPUT -p tcp --dport 443 -j ACCEPT")}
            << QList<QStringList>{words("-w -P OUTPUT ACCEPT"), words("-w -D OUTPUT -o lo -j ACCEPT"),
                                  words("-w -D OUTPUT -p tcp --dport 443 -j ACCEPT")};
        QTest::newRow("accept of all outgoing first")
            << QList<QStringList>{words("-w -I OUTPUT 1 -j ACCEPT")} << QList<QStringList>{words("-w -D OUTPUT -j ACCEPT")};
    }
    void doHStaysRefusedBesideAFirewallThatAllowsHttps()
    {
        QFETCH(QList<QStringList>, setup);
        QFETCH(QList<QStringList>, undo);
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            for (const QStringList& command : setup)
                QVERIFY(m_ns->run(program, command).ok());
        }
        const int refusedIPv4 = connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait);
        const int refusedIPv6 = connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait);
        const int passed = connectInside(QStringLiteral("192.0.2.1"), 443, passWait);
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            for (const QStringList& command : undo)
                QVERIFY(m_ns->run(program, command).ok());
        }
        QCOMPARE(refusedIPv4, refused);
        QCOMPARE(refusedIPv6, refused);
        QCOMPARE(passed, ETIMEDOUT);
    }

    // Another program changes the chains (a firewall reloading its ruleset, someone by hand): the
    // next check puts every rule back as it was placed, with the jump first in OUTPUT again.
    void changedRulesArePutBack_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("undo");
        QTest::newRow("IPv4 chain flushed") << "iptables" << ours("-F QUELMO-CONTENTFILTER") << QStringList();
        QTest::newRow("IPv6 queue rule deleted")
            << "ip6tables" << ours("-D QUELMO-CONTENTFILTER -d 2001:4860:4860::8888 -p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass")
            << QStringList();
        QTest::newRow("IPv4 jump deleted") << "iptables" << ours("-D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER") << QStringList();
        QTest::newRow("accept ahead of the jump") << "iptables" << ours("-I OUTPUT 1 -p tcp -j ACCEPT") << ours("-D OUTPUT -p tcp -j ACCEPT");
        QTest::newRow("IPv6 rule of another program in the chain")
            << "ip6tables" << ours("-A QUELMO-CONTENTFILTER -p tcp -j ACCEPT") << QStringList();
    }
    void changedRulesArePutBack()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, change);
        QFETCH(QStringList, undo);
        const QString placed = rules(program);
        QVERIFY(placed.contains(QLatin1String("NFQUEUE")));
        // Put back so soon after the announcement that the change itself may never be seen here.
        QVERIFY(m_ns->run(program, change).ok());
        QVERIFY2(waitFor([&] { return rules(program) == placed; }), qPrintable(rules(program)));
        QCOMPARE(connectInside(QString::fromLatin1(blockedAddress(program)), 443, refusalWait), refused);
        QVERIFY(waitFor([&] { return serving(); }));
        if (!undo.isEmpty())
            QVERIFY(m_ns->run(program, undo).ok());
    }

    // Noted once a minute at the most, however often they are put back.
    void repairsAreNoted()
    {
        QVERIFY2(notes() == 1, m_output.constData());
        QVERIFY(QString::fromUtf8(m_output).contains(QStringLiteral("The filter's iptables rules ") + repairNote));
    }

    // Another tool keeps putting an accept first in the security table: our jump goes back in
    // front each time (at once
    // where the kernel announces the change), with little work and no flood of log lines, and
    // once the tool stops, the next check leaves our jump first and the filter serving.
    void aToolThatKeepsPuttingAnAcceptFirst()
    {
        const int notesBefore = notes();
        const auto cpuBefore = cpuTimeWithChildren(m_daemon.processId());
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < 10; ++i) {
            for (const char* program : {"iptables", "ip6tables"})
                QVERIFY(m_ns->run(QString::fromLatin1(program), ours("-I OUTPUT 1 -p tcp -j ACCEPT")).ok());
            while (elapsed.elapsed() < (i + 1) * 500)
                m_daemon.waitForReadyRead(50);
        }
        qInfo("CPU of the filter and its iptables while another tool put an accept first every 0.5 s for 5 s: %lld ms",
              qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));

        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            QVERIFY2(waitFor([&] { return jumpFirst(program); }), qPrintable(rules(program)));
            QCOMPARE(connectInside(QString::fromLatin1(blockedAddress(program)), 443, refusalWait), refused);
        }
        QVERIFY(serving());
        QVERIFY2(notes() - notesBefore <= 1, m_output.constData());
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            while (m_ns->run(program, ours("-D OUTPUT -p tcp -j ACCEPT")).ok()) {
            }
        }
    }

    // A tool that puts its accept back as fast as it can: the filter does not follow it at the
    // same pace for ever (its looks wait a while after some repairs in a row), and once the tool
    // stops, the next look leaves our jump first.
    void aToolThatPutsItsAcceptBackAtOnce()
    {
        const auto cpuBefore = cpuTimeWithChildren(m_daemon.processId());
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < 500 && elapsed.elapsed() < 5000; ++i) {
            QVERIFY(m_ns->run(QStringLiteral("iptables"), ours("-I OUTPUT 1 -p tcp -j ACCEPT")).ok());
            m_daemon.waitForReadyRead(0);
        }
        qInfo("CPU of the filter and its iptables while another tool put an accept first without pause for 5 s: %lld ms",
              qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));

        QVERIFY2(waitFor([&] { return jumpFirst(QStringLiteral("iptables")); }), qPrintable(rules(QStringLiteral("iptables"))));
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
        QVERIFY(waitFor([&] { return serving(); }));
        while (m_ns->run(QStringLiteral("iptables"), ours("-D OUTPUT -p tcp -j ACCEPT")).ok()) {
        }
    }

    // A repair changes only what differs, in one transaction: blocked connects keep being refused
    // throughout it. (Where another program flushed a family's chain, that family is open until
    // the repair, by that program's doing; the other family stays closed.)
    void repairsLeaveNoMomentWithoutAFilter_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("undo");
        QTest::addColumn<QStringList>("probed");
        const QStringList both{QStringLiteral("8.8.8.8"), QStringLiteral("2001:4860:4860::8888")};
        QTest::newRow("IPv4 chain refilled") << "iptables" << ours("-A QUELMO-CONTENTFILTER -d 192.0.2.99 -j RETURN")
                                             << QStringList() << both;
        QTest::newRow("IPv6 chain refilled") << "ip6tables" << ours("-A QUELMO-CONTENTFILTER -d 2001:db8::99 -j RETURN")
                                             << QStringList() << both;
        QTest::newRow("IPv4 chain flushed") << "iptables" << ours("-F QUELMO-CONTENTFILTER") << QStringList()
                                            << QStringList{QStringLiteral("2001:4860:4860::8888")};
        QTest::newRow("IPv6 chain flushed") << "ip6tables" << ours("-F QUELMO-CONTENTFILTER") << QStringList()
                                            << QStringList{QStringLiteral("8.8.8.8")};
        QTest::newRow("jump moved ahead of an accept elsewhere")
            << "iptables" << ours("-I OUTPUT 1 -d 192.0.2.99 -p tcp -j ACCEPT") << ours("-D OUTPUT -d 192.0.2.99 -p tcp -j ACCEPT")
            << both;
    }
    void repairsLeaveNoMomentWithoutAFilter()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, change);
        QFETCH(QStringList, undo);
        QFETCH(QStringList, probed);
        const QString placed = rules(program);

        std::atomic<bool> probing = true;
        std::atomic<int> probes = 0;
        QStringList passed;
        std::thread prober([&] {
            m_ns->runInside([&] {
                while (probing) {
                    for (const QString& address : probed) {
                        // A verdict may wait on a busy machine: only a refusal ends the wait.
                        if (const int error = tcpConnect(address, 443, refusalWait); error != refused)
                            passed << QStringLiteral("%1: %2").arg(address, QString::fromLocal8Bit(std::strerror(error)));
                        ++probes;
                    }
                    std::this_thread::sleep_for(2ms);
                }
            });
        });
        QVERIFY(waitFor([&] { return probes > 0; }));
        QVERIFY(m_ns->run(program, change).ok());
        const int probesAtChange = probes;
        const bool putBack = waitFor([&] { return rules(program) == placed; });
        const int probesUntilBack = probes - probesAtChange;
        // A little longer: the repair's last command may end after its rules read back.
        const int target = probes + 20;
        waitFor([&] { return probes >= target; });
        probing = false;
        prober.join();

        QVERIFY2(putBack, qPrintable(rules(program)));
        QVERIFY(probesUntilBack > 0);
        QVERIFY2(passed.isEmpty(), qPrintable(passed.join(QLatin1Char('\n'))));
        if (!undo.isEmpty())
            QVERIFY(m_ns->run(program, undo).ok());
    }

    // `nft flush ruleset` (a firewall's reload) takes every table away: the kernel announces it
    // and both chains are back at once, not at the next timer's check.
    void aFlushedRulesetIsPutBackAtOnce()
    {
        if (!m_announced)
            QSKIP("iptables does not write nftables here: only the timer's check looks");
        QList<qint64> times;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer elapsed;
            QVERIFY(m_ns->run(QStringLiteral("nft"), {QStringLiteral("flush"), QStringLiteral("ruleset")}).ok());
            elapsed.start();
            QVERIFY2(waitFor([&] { return jumpFirst(QStringLiteral("iptables")) && jumpFirst(QStringLiteral("ip6tables")); }),
                     m_output.constData());
            times << elapsed.elapsed();
            QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
            QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), refused);
        }
        std::sort(times.begin(), times.end());
        qInfo("From nft flush ruleset to both jumps back: median %lld ms (of %lld to %lld ms)", times[times.size() / 2],
              times.first(), times.last());
        QVERIFY(waitFor([&] { return serving(); }));
    }

    // A firewall's file loaded again and again (each load begins with `flush ruleset`, as
    // Debian's nftables.conf does): the filter keeps mending, and soon after the last load its
    // jumps are first and DoH refused.
    void aSeriesOfReloadsIsMendedAfterTheLast()
    {
        if (!m_announced)
            QSKIP("iptables does not write nftables here: only the timer's check looks");
        const QString file = writeFile(m_dir.filePath(QStringLiteral("nftables.conf")), firewallReloadFile);
        const auto cpuBefore = cpuTimeWithChildren(m_daemon.processId());
        for (int i = 0; i < 20; ++i)
            QVERIFY(m_ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), file}).ok());
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY2(waitFor([&] { return jumpFirst(QStringLiteral("iptables")) && jumpFirst(QStringLiteral("ip6tables")); }),
                 m_output.constData());
        const qint64 back = elapsed.elapsed();
        qInfo("From the last of 20 loads to both jumps first: %lld ms; CPU of the filter and its iptables: %lld ms", back,
              qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
        QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), refused);
        QVERIFY2(waitFor([&] { return serving(); }), m_output.constData());

        // Back within a second of the last load, besides the time the repairs take on this
        // machine (their iptables processes, slow on a busy one), which one load alone shows:
        // a repair may be running when the last load lands, and the one queued behind it mends.
        QVERIFY(m_ns->run(QStringLiteral("nft"), {QStringLiteral("-f"), file}).ok());
        elapsed.start();
        QVERIFY2(waitFor([&] { return jumpFirst(QStringLiteral("iptables")) && jumpFirst(QStringLiteral("ip6tables")); }),
                 m_output.constData());
        const qint64 alone = elapsed.elapsed();
        qInfo("After one load alone: %lld ms", alone);
        QVERIFY2(back < 1000 + 2 * alone, qPrintable(QStringLiteral("%1 ms after 20 loads, %2 ms after one").arg(back).arg(alone)));
        QVERIFY2(waitFor([&] { return serving(); }), m_output.constData());
        QVERIFY(m_ns->run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                                                  QStringLiteral("filter")}).ok());
    }

    // A filter that stops answering (stopped here; a loop that hangs is the same to the kernel):
    // HTTPS to an address it does not refuse never waits on it, while a connection to a listed
    // one waits and is refused once the filter answers again. Its watchdog pings stop meanwhile,
    // so the service manager restarts it.
    void aStalledFilterHoldsOnlyWhatItRefuses_data()
    {
        QTest::addColumn<QString>("unlisted");
        QTest::addColumn<QString>("listed");
        QTest::newRow("IPv4") << "127.0.0.1" << "8.8.8.8";
        QTest::newRow("IPv6") << "::1" << "2001:4860:4860::8888";
    }
    void aStalledFilterHoldsOnlyWhatItRefuses()
    {
        QFETCH(QString, unlisted);
        QFETCH(QString, listed);
        QTRY_VERIFY_WITH_TIMEOUT(m_watchdog->pingsBetween({}) > 0, 10000);
        const ConnectsDuringAStop seen = connectsDuringAStop(*m_ns, m_daemon.processId(), unlisted, listed, refusalWait);
        const int pingsWhileStopped = m_watchdog->pingsBetween(seen.stopped + 50ms, seen.continued);
        qInfo("Connect to %s port 443 while the filter is stopped: %lld ms", qPrintable(unlisted), qlonglong(seen.unlistedTook.count()));

        QVERIFY(seen.listening);
        QCOMPARE(seen.unlisted, 0);
        QCOMPARE(seen.listed, refused);
        QCOMPARE(pingsWhileStopped, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_watchdog->pingsBetween(seen.continued) > 0, 10000);
    }

    void disablingRemovesTheChainAndTheBlock()
    {
        setEnabled(false);
        QVERIFY(outputContains(QStringLiteral("Content filter stopping, reason: 9")));
        QVERIFY2(waitFor([&] { return !anyChainLeft(); }), m_output.constData());
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, passWait), ETIMEDOUT);
        QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, passWait), ETIMEDOUT);
    }

    void terminationRemovesTheChain()
    {
        m_output.clear();
        setEnabled(true);
        QVERIFY(outputContains(QStringLiteral("Content filter starting — blocking 42 DoH endpoints")));
        QVERIFY(waitFor([&] { return chainInstalled(QStringLiteral("ip6tables")); }));

        m_daemon.terminate();
        QVERIFY(m_daemon.waitForFinished(30'000));
        m_output += m_daemon.readAll();
        QVERIFY2(m_output.contains("Content filter stopping, reason: 1"), m_output.constData());
        QCOMPARE(m_daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_daemon.exitCode(), 0);
        QVERIFY(!anyChainLeft());
    }

    void failedStartLeavesNothingInstalled()
    {
        // An ip6tables-restore that always fails: the IPv4 chain is in place by then and must go again.
        QFile failing(m_dir.filePath(QStringLiteral("bin/ip6tables-restore")));
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("bin"))));
        QVERIFY(failing.open(QIODevice::WriteOnly));
        failing.write("#!/bin/sh\necho 'ip6tables: no IPv6 here' >&2\nexit 1\n");
        failing.close();
        QVERIFY(failing.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), m_dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') +
                                                       environment.value(QStringLiteral("PATH")));

        startDaemon(environment);
        QVERIFY(outputContains(QStringLiteral("Failed to apply filter settings: ip6tables-restore -w --noflush: "
                                              "ip6tables: no IPv6 here")));
        QVERIFY2(waitFor([&] { return !anyChainLeft(); }), m_output.constData());
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, passWait), ETIMEDOUT);

        m_daemon.terminate();
        QVERIFY(m_daemon.waitForFinished(30'000));
    }

    // Killed (or crashed): its queue has no reader, and the kernel lets queued SYNs pass. They
    // have been through the filter table by then, so another tool's REJECT there still refuses;
    // what the unit runs after the stop removes the chains, and the state says it is not running.
    void aKilledFilterLeavesAnotherToolsRejectDeciding()
    {
        // What an earlier version left in the filter table, where it would switch other tools'
        // rules off, goes at the start.
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            QVERIFY(m_ns->run(program, words("-w -N QUELMO-CONTENTFILTER")).ok());
            QVERIFY(m_ns->run(program, words("-w -A QUELMO-CONTENTFILTER -p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass")).ok());
            QVERIFY(m_ns->run(program, words("-w -I OUTPUT 1 -p tcp --syn -j QUELMO-CONTENTFILTER")).ok());
        }
        QVERIFY2(startFiltering(), m_output.constData());
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")})
            QVERIFY(!m_ns->run(program, words("-w -t filter -S")).output.contains(chain));
        QVERIFY(anotherToolsReject("-A"));
        QCOMPARE(connectInside(QStringLiteral("10.7.0.2"), 443, refusalWait), ECONNREFUSED);

        QCOMPARE(::kill(pid_t(m_daemon.processId()), SIGKILL), 0);
        QElapsedTimer sinceKill;
        sinceKill.start();
        QVERIFY(m_daemon.waitForFinished(10'000));
        QList<int> errors;
        for (const qint64 at : {500, 5000}) {
            QTest::qWait(int(std::max<qint64>(0, at - sinceKill.elapsed())));
            errors << connectInside(QStringLiteral("10.7.0.2"), 443, refusalWait);
        }

        const QStringList stopPost = unitStopPostArguments();
        QCOMPARE(stopPost, QStringList{QStringLiteral("--release-chains")});
        const CommandOutput released =
            m_ns->run(QStringLiteral(QUELMO_CONTENTFILTER_BINARY), QStringList{QStringLiteral("--config"), m_configFile} + stopPost);
        QVERIFY(anotherToolsReject("-D"));
        QCOMPARE(errors, (QList<int>{ECONNREFUSED, ECONNREFUSED}));
        QVERIFY2(released.ok(), qPrintable(released.output));
        QVERIFY(!anyChainLeft());
        // As the application reads it: the process the file names is gone.
        const auto state = readProviderStateFile(providerStateFile(m_dir.path(), SystemConfigKind::ContentFilter));
        QVERIFY(state);
        QCOMPARE(state->status, ProviderState::Status::Stopped);
        QCOMPARE(state->reason, QStringLiteral("not running"));
    }

    // Stopped (a hang is the same to the kernel) while connects pile up: whatever the filter's
    // chain lets pass meanwhile (a full queue fails open) has met the other tool's REJECT before.
    void aStoppedFilterLetsNothingPastAnotherToolsReject()
    {
        QVERIFY2(startFiltering(), m_output.constData());
        QVERIFY(anotherToolsReject("-A"));
        // Counts the SYNs that got past every table's OUTPUT.
        const auto withAction = [](const char* action) {
            return words("-w -t mangle") + QStringList{QString::fromLatin1(action)} + words("POSTROUTING -d 10.7.0.2 -p tcp --syn");
        };
        QVERIFY(m_ns->run(QStringLiteral("iptables"), withAction("-A")).ok());
        const pid_t pid = pid_t(m_daemon.processId());
        QCOMPARE(::kill(pid, SIGSTOP), 0);

        constexpr int connects = 400;
        int refusedConnects = 0;
        QStringList others;
        m_ns->runInside([&] {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(443);
            inet_pton(AF_INET, "10.7.0.2", &address.sin_addr);
            const auto ended = [&](int error) {
                if (error == ECONNREFUSED)
                    ++refusedConnects;
                else
                    others << QString::fromLocal8Bit(std::strerror(error));
            };
            std::vector<pollfd> pending;
            for (int i = 0; i < connects; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno != EINPROGRESS) {
                    ended(errno);
                    ::close(fd);
                    continue;
                }
                pending.push_back({fd, POLLOUT, 0});
            }
            // A SYN that got past the REJECT meets nobody: its connect stays pending (as does one whose
        // reset is slow to come on a busy machine: the counter tells them apart).
            QDeadlineTimer deadline(refusalWait);
            while (!pending.empty() && !deadline.hasExpired()) {
                ::poll(pending.data(), pending.size(), 100);
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->revents == 0) {
                        ++it;
                        continue;
                    }
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    ended(error);
                    ::close(it->fd);
                    it = pending.erase(it);
                }
            }
            for (const pollfd& still : pending) {
                others << QStringLiteral("still connecting");
                ::close(still.fd);
            }
        });
        QCOMPARE(::kill(pid, SIGCONT), 0);
        qint64 passed = -1;
        const QString listed = m_ns->run(QStringLiteral("iptables"), words("-w -t mangle -L POSTROUTING -v -x -n")).output;
        for (const QString& line : listed.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("10.7.0.2")))
                passed = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0).toLongLong();
        }
        QVERIFY(m_ns->run(QStringLiteral("iptables"), withAction("-D")).ok());
        QVERIFY(anotherToolsReject("-D"));
        m_daemon.terminate();
        QVERIFY(m_daemon.waitForFinished(30'000));
        qInfo("%d of %d connects refused within %lld s (still connecting: %lld)", refusedConnects, connects,
              qlonglong(std::chrono::seconds(refusalWait).count()), qlonglong(others.size()));
        QCOMPARE(passed, 0);
        // Refused, or refused too slowly to see: none connected, none failed otherwise.
        QVERIFY2(others.count(QStringLiteral("still connecting")) == others.size(), qPrintable(others.mid(0, 5).join(QLatin1String(", "))));
    }

    // The exemption's cgroup goes away (the proxy's slice stopped) and then someone flushes the
    // chain: the repair places it without the exemption, as placing does, says so once and is
    // done, instead of failing for ever.
    void aRepairLeavesOutAnExemptionWhoseCgroupIsGone()
    {
        const QString mount = cgroup2Mount();
        if (mount.isEmpty())
            QSKIP("Skipped: no cgroup version 2 hierarchy is mounted");
        const QString cgroupPath = QLatin1Char('/') + m_ns->name() + QStringLiteral("-exempt");
        QVERIFY(QDir().mkdir(mount + cgroupPath));
        // Every iptables the filter runs leaves a line.
        const QString bin = m_dir.filePath(QStringLiteral("counted"));
        const QString runs = m_dir.filePath(QStringLiteral("runs.log"));
        QVERIFY(QDir().mkpath(bin));
        for (const char* name : {"iptables", "ip6tables", "iptables-restore", "ip6tables-restore"}) {
            const QString program = QString::fromLatin1(name);
            const QString real = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
            QVERIFY(!real.isEmpty());
            const QString wrapper = writeFile(bin + QLatin1Char('/') + program,
                                              "#!/bin/sh\necho \"$0\" >>" + runs.toUtf8() + "\nexec " + real.toUtf8() + " \"$@\"\n");
            QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner));
        }
        const auto runsSoFar = [&] {
            QFile log(runs);
            return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : 0;
        };
        QFile base(m_configFile);
        QVERIFY(base.open(QIODevice::ReadOnly));
        const QString config = writeFile(m_dir.filePath(QStringLiteral("exempt.conf")), base.readAll() + "exemptCgroup=" + cgroupPath.toUtf8() + "\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));

        QVERIFY2(startFiltering(environment, config), m_output.constData());
        QVERIFY2(ruleset(QStringLiteral("iptables")).contains(cgroupPath), qPrintable(ruleset(QStringLiteral("iptables"))));
        const auto flush = [&] {
            bool flushed = false;
            for (const char* table : {"security", "filter"})
                flushed |= m_ns->run(QStringLiteral("iptables"), words("-w -t") + QStringList{QString::fromLatin1(table)} + words("-F QUELMO-CONTENTFILTER")).ok();
            return flushed;
        };
        const auto queueRuleBack = [&] {
            return ruleset(QStringLiteral("iptables")).contains(QRegularExpression(QStringLiteral("\n-A QUELMO-CONTENTFILTER [^\n]*--dport 443 [^\n]*NFQUEUE")));
        };
        // What a repair takes on this machine while the cgroup is there (slow on a busy one).
        QElapsedTimer sinceFlush;
        QVERIFY(flush());
        sinceFlush.start();
        QVERIFY2(waitFor([&] { return queueRuleBack() && ruleset(QStringLiteral("iptables")).contains(cgroupPath); }), m_output.constData());
        const qint64 plain = sinceFlush.elapsed();
        QVERIFY(waitFor([&] { return serving(); }));

        QVERIFY(QDir().rmdir(mount + cgroupPath));
        const int runsBefore = runsSoFar();
        QVERIFY(flush());
        sinceFlush.start();
        QVERIFY2(waitFor(queueRuleBack), m_output.constData());
        const qint64 back = sinceFlush.elapsed();
        while (sinceFlush.elapsed() < 10'000)
            waitFor([&] { return sinceFlush.elapsed() >= 10'000; });
        const int runsIn10s = runsSoFar() - runsBefore;
        qInfo("Chain back %lld ms after the flush (%lld ms with the cgroup there); %d iptables processes in the 10 s after it", back,
              plain, runsIn10s);

        // Within a second, besides what any repair takes here.
        QVERIFY2(back < 1000 + plain, qPrintable(QStringLiteral("%1 ms, %2 ms with the cgroup there").arg(back).arg(plain)));
        QVERIFY2(runsIn10s < 10, qPrintable(QString::number(runsIn10s)));
        QVERIFY(!ruleset(QStringLiteral("iptables")).contains(cgroupPath));
        QCOMPARE(QString::fromUtf8(m_output).count(QStringLiteral("Connections of cgroup %1 are filtered too").arg(cgroupPath)), 1);
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), refused);
        QVERIFY(waitFor([&] { return serving(); }));
        m_daemon.terminate();
        QVERIFY(m_daemon.waitForFinished(30'000));
        QVERIFY(!anyChainLeft());
    }
};

QTEST_GUILESS_MAIN(ContentFilterNamespaceTest)
#include "tst_contentfilternamespace.moc"
