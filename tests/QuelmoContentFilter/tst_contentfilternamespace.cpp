// The daemon in a network namespace of the test's own: real iptables chains, a real netfilter
// queue and real connects, with no packet able to leave the namespace.

#include <NetworkNamespace.h>
#include <ProviderState.h>
#include <SystemConfigStore.h>
#include <WatchdogListener.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString chain = QStringLiteral("QUELMO-CONTENTFILTER");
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

    bool chainInstalled(const QString& program) const
    {
        return m_ns->run(program, {QStringLiteral("-w"), QStringLiteral("-C"), QStringLiteral("OUTPUT"), QStringLiteral("-p"),
                                   QStringLiteral("tcp"), QStringLiteral("--syn"), QStringLiteral("-j"), chain})
            .ok();
    }
    bool anyChainLeft() const
    {
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            if (m_ns->run(program, {QStringLiteral("-w"), QStringLiteral("-S")}).output.contains(chain))
                return true;
        }
        return false;
    }
    // SYNs the IPv4 chain has sent to the queue so far.
    qint64 queuedIPv4() const
    {
        const auto listing = m_ns->run(QStringLiteral("iptables"), {QStringLiteral("-w"), QStringLiteral("-L"), chain,
                                                                   QStringLiteral("-v"), QStringLiteral("-x"), QStringLiteral("-n")});
        for (const QString& line : listing.output.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("NFQUEUE")))
                return line.split(QLatin1Char(' '), Qt::SkipEmptyParts).value(0).toLongLong();
        }
        return -1;
    }
    // The first rule of OUTPUT and our chain, as iptables lists them.
    QString rules(const QString& program) const
    {
        return m_ns->run(program, {QStringLiteral("-w"), QStringLiteral("-S"), chain}).output
            + m_ns->run(program, {QStringLiteral("-w"), QStringLiteral("-S"), QStringLiteral("OUTPUT"), QStringLiteral("1")}).output;
    }
    bool jumpFirst(const QString& program) const
    {
        return m_ns->run(program, {QStringLiteral("-w"), QStringLiteral("-S"), QStringLiteral("OUTPUT"), QStringLiteral("1")})
            .output.trimmed()
            .endsWith(QStringLiteral(" -j ") + chain);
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
    void startDaemon(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
    {
        m_output.clear();
        // As the service manager runs it, with a watchdog (a ping every 100 ms).
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), m_watchdog->path());
        environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("200000"));
        m_daemon.setProcessEnvironment(environment);
        m_daemon.start(QStringLiteral("ip"), m_ns->execPrefix() + QStringList{QStringLiteral(QUELMO_CONTENTFILTER_BINARY),
                                                                              QStringLiteral("--config"), m_configFile});
        QVERIFY(m_daemon.waitForStarted());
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
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), ECONNREFUSED);
        QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), ECONNREFUSED);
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
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), ECONNREFUSED);
    }

    void unlistedAddressesPassTheQueue()
    {
        const qint64 before = queuedIPv4();
        QVERIFY(before >= 0);
        QCOMPARE(connectInside(QStringLiteral("192.0.2.1"), 443, passWait), ETIMEDOUT);
        QVERIFY(queuedIPv4() > before);
    }

    // Other ports never reach the queue; DNS over TLS is refused outright, whatever the address.
    void otherPortsAreNeverQueued()
    {
        const qint64 before = queuedIPv4();
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 53, passWait), ETIMEDOUT);
        QCOMPARE(connectInside(QStringLiteral("192.0.2.1"), 853, refusalWait), ECONNREFUSED);
        QCOMPARE(queuedIPv4(), before);
    }

    void loopbackConnectionCompletesThroughTheQueue()
    {
        const qint64 before = queuedIPv4();
        bool listening = false;
        int error = -1;
        m_ns->runInside([&] {
            TcpListener listener(QStringLiteral("127.0.0.1"), 443);
            listening = listener.isListening();
            error = tcpConnect(QStringLiteral("127.0.0.1"), 443, refusalWait);
            listener.drain();
        });
        QVERIFY(listening);
        QCOMPARE(error, 0);
        QVERIFY(queuedIPv4() > before);
    }

    // An allowed connection goes on through the rest of OUTPUT as if the filter were not there:
    // another tool's REJECT after our jump still refuses, and a mark another tool set before us
    // is what its later rule sees (an exact match: no bit of ours is left on the packet).
    void otherToolsRulesAfterOurJumpStillApply_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("rejected");
        QTest::addColumn<QString>("marked");
        QTest::addColumn<QString>("blocked");
        QTest::newRow("IPv4") << "iptables" << "10.53.35.1" << "10.53.35.2" << "8.8.8.8";
        QTest::newRow("IPv6") << "ip6tables" << "2001:db8:53:35::1" << "2001:db8:53:35::2" << "2001:4860:4860::8888";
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
        QCOMPARE(connectInside(blocked, 443, refusalWait), ECONNREFUSED);
        if (program == QLatin1String("iptables"))
            QVERIFY(queuedIPv4() >= before + 3);   // our queue saw each of them first

        for (const QStringList& rule : added)
            QVERIFY(m_ns->run(program, QStringList{QStringLiteral("-w"), QStringLiteral("-D")} + rule).ok());
        QCOMPARE(connectInside(rejected, 443, passWait), ETIMEDOUT);
    }

    // Another program changes the chains (a firewall reloading its ruleset, someone by hand): the
    // next check puts every rule back as it was placed, with the jump first in OUTPUT again.
    void changedRulesArePutBack_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("undo");
        QTest::newRow("IPv4 chain flushed") << "iptables" << words("-w -F QUELMO-CONTENTFILTER") << QStringList();
        QTest::newRow("IPv6 queue rule deleted")
            << "ip6tables" << words("-w -D QUELMO-CONTENTFILTER -p tcp --dport 443 -j NFQUEUE --queue-num 3 --queue-bypass") << QStringList();
        QTest::newRow("IPv4 jump deleted") << "iptables" << words("-w -D OUTPUT -p tcp --syn -j QUELMO-CONTENTFILTER") << QStringList();
        QTest::newRow("accept ahead of the jump") << "iptables" << words("-w -I OUTPUT 1 -p tcp -j ACCEPT")
                                                  << words("-w -D OUTPUT -p tcp -j ACCEPT");
        QTest::newRow("IPv6 rule of another program in the chain")
            << "ip6tables" << words("-w -A QUELMO-CONTENTFILTER -p tcp -j ACCEPT") << QStringList();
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
        QCOMPARE(connectInside(QString::fromLatin1(blockedAddress(program)), 443, refusalWait), ECONNREFUSED);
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

    // Another tool keeps putting an accept first: our jump goes back in front each time (at once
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
                QVERIFY(m_ns->run(QString::fromLatin1(program), words("-w -I OUTPUT 1 -p tcp -j ACCEPT")).ok());
            while (elapsed.elapsed() < (i + 1) * 500)
                m_daemon.waitForReadyRead(50);
        }
        qInfo("CPU of the filter and its iptables while another tool put an accept first every 0.5 s for 5 s: %lld ms",
              qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));

        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            QVERIFY2(waitFor([&] { return jumpFirst(program); }), qPrintable(rules(program)));
            QCOMPARE(connectInside(QString::fromLatin1(blockedAddress(program)), 443, refusalWait), ECONNREFUSED);
        }
        QVERIFY(serving());
        QVERIFY2(notes() - notesBefore <= 1, m_output.constData());
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            while (m_ns->run(program, words("-w -D OUTPUT -p tcp -j ACCEPT")).ok()) {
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
            QVERIFY(m_ns->run(QStringLiteral("iptables"), words("-w -I OUTPUT 1 -p tcp -j ACCEPT")).ok());
            m_daemon.waitForReadyRead(0);
        }
        qInfo("CPU of the filter and its iptables while another tool put an accept first without pause for 5 s: %lld ms",
              qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));

        QVERIFY2(waitFor([&] { return jumpFirst(QStringLiteral("iptables")); }), qPrintable(rules(QStringLiteral("iptables"))));
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), ECONNREFUSED);
        QVERIFY(waitFor([&] { return serving(); }));
        while (m_ns->run(QStringLiteral("iptables"), words("-w -D OUTPUT -p tcp -j ACCEPT")).ok()) {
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
        QTest::newRow("IPv4 chain refilled") << "iptables" << words("-w -A QUELMO-CONTENTFILTER -d 192.0.2.99 -j RETURN")
                                             << QStringList() << both;
        QTest::newRow("IPv6 chain refilled") << "ip6tables" << words("-w -A QUELMO-CONTENTFILTER -d 2001:db8::99 -j RETURN")
                                             << QStringList() << both;
        QTest::newRow("IPv4 chain flushed") << "iptables" << words("-w -F QUELMO-CONTENTFILTER") << QStringList()
                                            << QStringList{QStringLiteral("2001:4860:4860::8888")};
        QTest::newRow("IPv6 chain flushed") << "ip6tables" << words("-w -F QUELMO-CONTENTFILTER") << QStringList()
                                            << QStringList{QStringLiteral("8.8.8.8")};
        QTest::newRow("jump moved ahead of an accept elsewhere")
            << "iptables" << words("-w -I OUTPUT 1 -d 192.0.2.99 -p tcp -j ACCEPT") << words("-w -D OUTPUT -d 192.0.2.99 -p tcp -j ACCEPT")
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
                        if (const int error = tcpConnect(address, 443, passWait); error != ECONNREFUSED)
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
            QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), ECONNREFUSED);
            QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), ECONNREFUSED);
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
        qInfo("From the last of 20 loads to both jumps first: %lld ms; CPU of the filter and its iptables: %lld ms",
              elapsed.elapsed(), qlonglong((cpuTimeWithChildren(m_daemon.processId()) - cpuBefore).count()));
        QCOMPARE(connectInside(QStringLiteral("8.8.8.8"), 443, refusalWait), ECONNREFUSED);
        QCOMPARE(connectInside(QStringLiteral("2001:4860:4860::8888"), 443, refusalWait), ECONNREFUSED);
        QVERIFY2(waitFor([&] { return serving(); }), m_output.constData());
        QVERIFY(m_ns->run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"), QStringLiteral("inet"),
                                                  QStringLiteral("filter")}).ok());
    }

    // A filter that stops answering (stopped here; a loop that hangs is the same to the kernel)
    // holds up a queue's worth of connections at the most: past that the kernel lets new SYNs
    // pass. Its watchdog pings stop meanwhile, so the service manager restarts it.
    void aStalledFilterFailsOpen()
    {
        using Clock = WatchdogListener::Clock;
        QTRY_VERIFY_WITH_TIMEOUT(m_watchdog->pingsBetween({}) > 0, 10000);
        const pid_t pid = pid_t(m_daemon.processId());
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QTest::qWait(300);
        const auto stopped = Clock::now();

        bool listening = false;
        int error = -1;
        QList<int> waiting;
        m_ns->runInside([&] {
            TcpListener listener(QStringLiteral("127.0.0.1"), 443);
            listening = listener.isListening();
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(443);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // These SYNs fill the queue and wait for verdicts that do not come.
            for (int i = 0; i < queueLength; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                waiting << fd;
            }
            error = tcpConnect(QStringLiteral("127.0.0.1"), 443, refusalWait);
            listener.drain();
        });
        const int pingsWhileStopped = m_watchdog->pingsBetween(stopped, Clock::now());
        QCOMPARE(::kill(pid, SIGCONT), 0);
        const auto continued = Clock::now();
        for (int fd : std::as_const(waiting))
            ::close(fd);

        QVERIFY(listening);
        QCOMPARE(error, 0);
        QCOMPARE(pingsWhileStopped, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_watchdog->pingsBetween(continued) > 0, 10000);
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
};

QTEST_GUILESS_MAIN(ContentFilterNamespaceTest)
#include "tst_contentfilternamespace.moc"
