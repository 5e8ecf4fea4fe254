// The daemon where iptables is the legacy back end, in a network namespace of the test's own,
// with the lock folder read-only as the service's sandbox leaves /run. iptables-legacy is pointed
// at a lock file of the test's (XTABLES_LOCKFILE) so that the machine's own stays untouched.

#include <NetworkNamespace.h>
#include <ProviderState.h>
#include <SystemConfigStore.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

const QString chain = QStringLiteral("QUELMO-CONTENTFILTER");
// How a connect the filter refuses fails: its socket is ended while the SYN waits for a verdict.
constexpr int refused = ECONNABORTED;
const QStringList ourTable{QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("security")};

// The command the content filter's unit runs before the daemon to make the lock file.
QString unitLockCommand()
{
    QFile unit(qEnvironmentVariable("QUELMO_SOURCE_DIR") + QStringLiteral("/packaging/systemd/quelmo-contentfilter.service.in"));
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    const auto match = QRegularExpression(QStringLiteral("^ExecStartPre=\\+/bin/sh -c '(.*)'$"), QRegularExpression::MultilineOption)
                           .match(QString::fromUtf8(unit.readAll()));
    return match.captured(1);
}

} // namespace

class ContentFilterLegacyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<NetworkNamespace> m_ns;
    QTemporaryDir m_dir;
    QString m_lockDir;
    QString m_lockFile;
    QString m_configFile;
    QProcess m_daemon;
    QByteArray m_output;

    CommandOutput legacy(const QString& program, const QStringList& arguments) const
    {
        return m_ns->run(QStringLiteral("env"), QStringList{QStringLiteral("XTABLES_LOCKFILE=") + m_lockFile,
                                                            program + QStringLiteral("-legacy")} + arguments);
    }
    bool jumpInstalled(const QString& program) const
    {
        return legacy(program, ourTable + QStringList{QStringLiteral("-C"), QStringLiteral("OUTPUT"), QStringLiteral("-p"),
                                                      QStringLiteral("tcp"), QStringLiteral("--syn"), QStringLiteral("-j"), chain})
            .ok();
    }
    bool jumpFirst(const QString& program = QStringLiteral("iptables")) const
    {
        return legacy(program, ourTable + QStringList{QStringLiteral("-S"), QStringLiteral("OUTPUT"), QStringLiteral("1")})
            .output.trimmed()
            .endsWith(QStringLiteral(" -j ") + chain);
    }
    bool serving() const
    {
        const auto state = ProviderState::read(providerStateFile(m_dir.path(), SystemConfigKind::ContentFilter));
        return state && state->status == ProviderState::Status::Serving;
    }
    // Only a guard against a hang: the daemon's start and its iptables processes take far longer
    // on a busy machine than on an idle one.
    bool waitFor(const std::function<bool()>& condition)
    {
        QDeadlineTimer deadline(120s);
        while (!condition()) {
            if (deadline.hasExpired() || m_daemon.state() == QProcess::NotRunning)
                return condition();
            m_daemon.waitForReadyRead(100);
            m_output += m_daemon.readAll();
        }
        return true;
    }
    // The daemon as its unit runs it: /run (here the lock's folder) read-only, iptables legacy.
    void startDaemon()
    {
        m_output.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XTABLES_LOCKFILE"), m_lockFile);
        environment.insert(QStringLiteral("PATH"), m_dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        const QString readOnly = QStringLiteral("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"");
        m_daemon.start(QStringLiteral("unshare"), QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                                                              QStringLiteral("sh"), QStringLiteral("-c"), readOnly, m_lockDir, QStringLiteral("ip")}
                                                      + m_ns->execPrefix()
                                                      + QStringList{builtProgram("QuelmoContentFilter/quelmo-contentfilter"),
                                                                    QStringLiteral("--config"), m_configFile});
        QVERIFY(m_daemon.waitForStarted());
    }
    void stopDaemon()
    {
        m_daemon.terminate();
        QVERIFY(m_daemon.waitForFinished(30'000));
        m_output += m_daemon.readAll();
    }

private slots:
    void initTestCase()
    {
        QString whyNot = QStringLiteral("network namespaces need root");
        if (::geteuid() == 0)
            m_ns = NetworkNamespace::create(&whyNot);
        if (!m_ns)
            QSKIP(qPrintable(QStringLiteral("Skipped: ") + whyNot));
        for (const char* program : {"iptables-legacy", "ip6tables-legacy", "iptables-legacy-restore", "ip6tables-legacy-restore", "unshare"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                                              QStringLiteral("/sbin"), QStringLiteral("/bin")})
                    .isEmpty())
                QSKIP(qPrintable(QStringLiteral("Skipped: %1 is not installed").arg(QLatin1String(program))));
        }
        QVERIFY(m_dir.isValid());
        m_lockDir = m_dir.filePath(QStringLiteral("run"));
        m_lockFile = m_lockDir + QStringLiteral("/xtables.lock");
        QVERIFY(QDir().mkpath(m_lockDir));
        // iptables and ip6tables are the legacy ones here, as where the alternatives choose them.
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("bin"))));
        for (const char* name : {"iptables", "ip6tables", "iptables-restore", "ip6tables-restore"}) {
            const QString program = QString::fromLatin1(name);
            const QByteArray legacy = program.contains(QLatin1String("-restore")) ? QByteArray(name).replace("-restore", "-legacy-restore")
                                                                                   : QByteArray(name) + "-legacy";
            QVERIFY(writeFile(m_dir.filePath(QStringLiteral("bin/") + program), "#!/bin/sh\nexec " + legacy + " \"$@\"\n").size());
            QVERIFY(QFile::setPermissions(m_dir.filePath(QStringLiteral("bin/") + program), QFile::ReadOwner | QFile::ExeOwner));
        }
        SystemConfigStore store(m_dir.filePath(QStringLiteral("system")));
        SystemConfiguration configuration;
        configuration.enabled = true;
        configuration.filterSockets = true;
        QCOMPARE(store.saveNow(SystemConfigKind::ContentFilter, configuration), QString());
        m_configFile = writeFile(m_dir.filePath(QStringLiteral("contentfilter.conf")),
                                 "systemConfigDir=" + store.directory().toUtf8() + "\nproviderStateDir=" + m_dir.path().toUtf8()
                                     + "\nqueueNumber=4\ncheckInterval=3600\n");
    }

    void cleanupTestCase()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished();
        }
        m_ns.reset();
    }

    // What the sandbox did to it without the unit's first command: iptables-legacy cannot make
    // its lock file, and the filter fails to start with nothing placed.
    void withoutTheLockFileTheStartFails()
    {
        QVERIFY(!QFile::exists(m_lockFile));
        startDaemon();
        QVERIFY2(waitFor([&] { return m_output.contains("Failed to apply filter settings"); }), m_output.constData());
        QVERIFY2(m_output.contains("Fatal: can't open lock file " + m_lockFile.toUtf8() + ": Read-only file system"), m_output.constData());
        QVERIFY(!jumpInstalled(QStringLiteral("iptables")));
        stopDaemon();
    }

    void withTheUnitsLockFileTheFilterWorks()
    {
        const QString command = unitLockCommand();
        QVERIFY2(command.contains(QLatin1String("/run/xtables.lock")), qPrintable(command));
        QString here = command;
        here.replace(QLatin1String("/run/xtables.lock"), m_lockFile);
        // Twice: a lock file already there is left as it is.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), here}), 0);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(m_lockFile).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));

        startDaemon();
        QVERIFY2(waitFor([&] { return jumpInstalled(QStringLiteral("ip6tables")); }), m_output.constData());
        QVERIFY(jumpInstalled(QStringLiteral("iptables")));
        int error = -1;
        m_ns->runInside([&] { error = tcpConnect(QStringLiteral("8.8.8.8"), 443, 10s); });
        QCOMPARE(error, refused);

        // Nothing announces a change of the legacy tables, and the timer's check is an hour away:
        // each change below is seen by the look each second.
        QVERIFY(legacy(QStringLiteral("iptables"), ourTable + QStringList{QStringLiteral("-F"), chain}).ok());
        QVERIFY2(waitFor([&] { return legacy(QStringLiteral("iptables"), ourTable + QStringList{QStringLiteral("-S"), chain}).output.contains(QLatin1String("NFQUEUE")); }),
                 m_output.constData());

        // Another tool puts an accept first every 0.5 s for 5 s: once it stops, the next check leaves
        // our jump first, never taking one of its accepts for ours.
        const QStringList accept = ourTable + QString::fromLatin1("-I OUTPUT 1 -p tcp -j ACCEPT").split(QLatin1Char(' '));
        QElapsedTimer elapsed;
        elapsed.start();
        for (int i = 0; i < 10; ++i) {
            QVERIFY(legacy(QStringLiteral("iptables"), accept).ok());
            while (elapsed.elapsed() < (i + 1) * 500)
                m_daemon.waitForReadyRead(50);
        }
        QVERIFY2(waitFor([&] { return jumpFirst(); }), m_output.constData());
        m_ns->runInside([&] { error = tcpConnect(QStringLiteral("8.8.8.8"), 443, 10s); });
        QCOMPARE(error, refused);

        // A firewall's rules file of the filter table alone, restored: ours is another table.
        QVERIFY(waitFor([&] { return serving() && jumpFirst(QStringLiteral("ip6tables")); }));
        const QByteArray filterTable = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n-A OUTPUT -p udp -j ACCEPT\nCOMMIT\n";
        const auto restore = [&](const QString& program, const QByteArray& rules) {
            const QString file = writeFile(m_dir.filePath(program + QStringLiteral(".rules")), rules);
            return m_ns->run(QStringLiteral("env"), {QStringLiteral("XTABLES_LOCKFILE=") + m_lockFile, program + QStringLiteral("-legacy-restore"),
                                                     QStringLiteral("-w"), QStringLiteral("10"), file})
                .ok();
        };
        QVERIFY(restore(QStringLiteral("iptables"), filterTable));
        QVERIFY(jumpFirst());

        // A rules file restored whole (as iptables-persistent does at boot or by hand, every
        // table iptables-save listed) takes our chains and jumps away: seen and mended within a
        // couple of seconds, and the state does not say "serving" longer than that meanwhile.
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")}) {
            QVERIFY(restore(program, filterTable + "*security\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n"));
            QVERIFY(!jumpInstalled(program));
        }
        QElapsedTimer gone;
        gone.start();
        qint64 servingWhileGone = 0;
        QVERIFY2(waitFor([&] {
                     const bool back = jumpFirst(QStringLiteral("iptables")) && jumpFirst(QStringLiteral("ip6tables"));
                     if (!back && serving())
                         servingWhileGone = gone.elapsed();
                     return back;
                 }),
                 m_output.constData());
        const qint64 back = gone.elapsed();
        // Looked at each second: noticed within one, mended in the time its commands take. The
        // repair lists and restores each table, as many iptables processes as two of the looks
        // above, and this test sees it one look late at most: what three looks take on this
        // machine now (much longer on a busy one) comes on top.
        QElapsedTimer looks;
        looks.start();
        for (int i = 0; i < 3; ++i)
            QVERIFY(jumpFirst(QStringLiteral("iptables")) && jumpFirst(QStringLiteral("ip6tables")));
        const qint64 commands = looks.elapsed();
        qInfo("From iptables-legacy-restore to both jumps first: %lld ms (the state said serving until %lld ms); three looks: %lld ms",
              back, servingWhileGone, commands);
        QVERIFY2(back < 2000 + commands, qPrintable(QStringLiteral("%1 ms, three looks %2 ms").arg(back).arg(commands)));
        QVERIFY2(servingWhileGone < 5000 + commands, qPrintable(QStringLiteral("%1 ms, three looks %2 ms").arg(servingWhileGone).arg(commands)));
        m_ns->runInside([&] { error = tcpConnect(QStringLiteral("8.8.8.8"), 443, 10s); });
        QCOMPARE(error, refused);
        m_ns->runInside([&] { error = tcpConnect(QStringLiteral("2001:4860:4860::8888"), 443, 10s); });
        QCOMPARE(error, refused);
        QVERIFY(waitFor([&] { return serving(); }));

        // Stopped (to the kernel the same as a hung loop): HTTPS to an address it does not refuse
        // never waits on it; a listed one waits and is refused once it answers again.
        for (const auto& [unlisted, listed] : {std::pair{"127.0.0.1", "8.8.8.8"}, std::pair{"::1", "2001:4860:4860::8888"}}) {
            const ConnectsDuringAStop seen =
                connectsDuringAStop(*m_ns, m_daemon.processId(), QString::fromLatin1(unlisted), QString::fromLatin1(listed), 10s);
            qInfo("Connect to %s port 443 while the filter is stopped: %lld ms", unlisted, qlonglong(seen.unlistedTook.count()));
            QVERIFY(seen.listening);
            QCOMPARE(seen.unlisted, 0);
            QCOMPARE(seen.listed, refused);
        }

        stopDaemon();
        for (const QString& program : {QStringLiteral("iptables"), QStringLiteral("ip6tables")})
            QVERIFY2(!m_ns->run(QStringLiteral("env"), {QStringLiteral("XTABLES_LOCKFILE=") + m_lockFile, program + QStringLiteral("-legacy-save")})
                          .output.contains(chain),
                     m_output.constData());
    }
};

QTEST_GUILESS_MAIN(ContentFilterLegacyTest)
#include "tst_contentfilterlegacy.moc"
