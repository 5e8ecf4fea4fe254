// The built daemon and systemd-resolved's drop-in: present exactly while the proxy answers, gone
// when it stops, and removed by the unit's ExecStopPost command after a crash. resolved itself is
// played by the reload command, a script that counts its calls.
#include "DnsPeers.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace quelmo;
using namespace quelmo::testing;

namespace {

QString programPath()
{
    // The daemon is the built program found under the directory named by QUELMO_BINARY_DIR.
    return qEnvironmentVariable("QUELMO_BINARY_DIR") + QStringLiteral("/QuelmoDNSProxy/quelmo-dnsproxy");
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file reads as empty, so reloads() is 0 before the script first runs.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Fields are set up once in initTestCase and shared by the test slots, which run in order; the
// reload count carries over between them, which is why the crash test measures from its starting
// value.
class ResolvedDropInTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Picked once and used both in the listen address and in the DNS line the drop-in must
    // contain.
    quint16 m_port = 0;
    QString m_dropInDir;
    QString m_dropIn;
    // File the fake reload script appends one line to per call.
    QString m_reloads;
    QString m_config;
    std::unique_ptr<SystemConfigStore> m_store;
    QProcess m_daemon;
    // Merged output of the current daemon run, cleared on each start and printed if a query gets
    // no reply.
    QByteArray m_log;

    void setEnabled(bool enabled)
    {
        SystemConfiguration configuration{enabled, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")};
        // Saving must return an empty error string; the daemon reads this directory through its
        // systemConfigDir setting.
        QCOMPARE(m_store->saveNow(SystemConfigKind::DNSProxy, configuration), QString());
    }
    int reloads() const { return int(readAll(m_reloads).count('\n')); }
    bool answers()
    {
        // Any reply counts as answering, SERVFAIL included; only an empty status means no reply
        // came.
        return !QCoro::waitFor(kdig(m_port, QStringLiteral("www.quelmo.test"), QStringLiteral("A"), 2)).status.isEmpty();
    }
    void startDaemon()
    {
        m_log.clear();
        m_daemon.start(programPath(), {QStringLiteral("--config"), m_config, QStringLiteral("--resolved-drop-in"), m_dropInDir});
        // Fails the slot if the process has not started within 10 s.
        QVERIFY(m_daemon.waitForStarted(10000));
    }
    // What the unit's ExecStopPost runs.
    int release()
    {
        return QProcess::execute(programPath(), {QStringLiteral("--config"), m_config, QStringLiteral("--resolved-drop-in"),
                                                 m_dropInDir, QStringLiteral("--release-resolver")});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_port = freeUdpPort();
        m_dropInDir = m_dir.filePath(QStringLiteral("resolved.conf.d"));
        m_dropIn = m_dropInDir + QStringLiteral("/quelmo-dnsproxy.conf");
        m_reloads = m_dir.filePath(QStringLiteral("reloads"));

        const QString reloadTool = m_dir.filePath(QStringLiteral("reload-resolved"));
        QFile script(reloadTool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script appends its arguments as one line to the reloads file, so each call adds one
        // newline for reloads() to count.
        script.write("#!/bin/sh\necho \"$@\" >> '" + m_reloads.toUtf8() + "'\n");
        script.close();
        // Owner read and execute only, so the daemon can run it as a program.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::ExeOwner));

        const QString shared = m_dir.filePath(QStringLiteral("shared.plist"));
        SharedDefaults(shared).setString(QStringLiteral("agh_client_id"), QStringLiteral("client1"));
        m_store = std::make_unique<SystemConfigStore>(m_dir.filePath(QStringLiteral("system")));

        // The upstream refuses at once: the proxy answers SERVFAIL, which is answering.
        m_config = m_dir.filePath(QStringLiteral("dnsproxy.conf"));
        QFile config(m_config);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("listen=127.0.0.1:%1\nsharedDefaultsFile=%2\nsystemConfigDir=%3\nflushTool=true\n"
                                    "resolvedReloadTool=%4\n"
                                    "filteringResolverBaseURL=https://127.0.0.1:1/dns-query/\n"
                                    "publicResolverURL=https://127.0.0.1:1/dns-query\n"
                                    "publicResolverIPURL=https://127.0.0.1:1/dns-query\n")
                         .arg(m_port)
                         .arg(shared, m_store->directory(), reloadTool)
                         .toUtf8());
        config.close();
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        // Collects output as it arrives, because the daemon keeps running while the test waits.
        connect(&m_daemon, &QProcess::readyRead, this, [this] { m_log += m_daemon.readAll(); });
    }

    void cleanupTestCase()
    {
        // Kills whatever run a slot left behind so the process does not outlive the test.
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }

    void presentExactlyWhileServing()
    {
        // A drop-in a killed run left behind points at nobody: the daemon takes it away first.
        QVERIFY(QDir().mkpath(m_dropInDir));
        // An empty file stands in for a drop-in left by an earlier run; with the proxy disabled
        // the daemon must delete it and trigger one reload.
        QFile stale(m_dropIn);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        setEnabled(false);
        startDaemon();
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_dropIn), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(reloads(), 1, 20000);

        setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dropIn), 20000);
        QVERIFY2(answers(), m_log.constData());
        QCOMPARE(readAll(m_dropIn), "# Placed by quelmo-dnsproxy while it answers the machine's DNS; removed when it stops.\n"
                                    "[Resolve]\nDNS=127.0.0.1:" + QByteArray::number(m_port) + "\n"
                                    "Domains=~.\nDNSOverTLS=no\nDNSSEC=no\n");
        // The drop-in must be readable by others but not writable by them.
        QCOMPARE(QFileInfo(m_dropIn).permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::ReadOther);
        QTRY_COMPARE_WITH_TIMEOUT(reloads(), 2, 20000);

        // Switched off: gone before the proxy stops answering.
        setEnabled(false);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(m_dropIn), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(reloads(), 3, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!answers(), 20000);

        // Stopped by the service manager: gone with the proxy.
        setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dropIn), 20000);
        ::kill(pid_t(m_daemon.processId()), SIGTERM);
        QVERIFY(m_daemon.waitForFinished(20000));
        QVERIFY(!QFile::exists(m_dropIn));
        // Five reloads in all: stale removal, enable, disable, re-enable, and removal on stop.
        QCOMPARE(reloads(), 5);
        // ExecStopPost after a clean stop finds nothing to do and leaves resolved be.
        QCOMPARE(release(), 0);
        QCOMPARE(reloads(), 5);
    }

    void removedByTheStopCommandAfterACrash()
    {
        const int before = reloads();
        setEnabled(true);
        startDaemon();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_dropIn), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(reloads(), before + 1, 20000);
        // A hard kill gives the daemon no chance to clean up, so the drop-in stays in place.
        m_daemon.kill();
        QVERIFY(m_daemon.waitForFinished(5000));
        QVERIFY(QFile::exists(m_dropIn));

        QCOMPARE(release(), 0);
        QVERIFY(!QFile::exists(m_dropIn));
        // release() removes the leftover file and triggers exactly one more reload.
        QCOMPARE(reloads(), before + 2);
    }
};

// Runs the private slots in declaration order without a GUI application.
QTEST_GUILESS_MAIN(ResolvedDropInTest)
#include "tst_resolveddropin.moc"
