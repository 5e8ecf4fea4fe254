// The DNS proxy daemon as root on a machine of several people, with accounts of the test's own:
// it follows the console user that logind (played by the test on a bus of its own) reports,
// answers with that user's client id, and at start with nobody logged in restores the last
// protected user it remembered. dnsdist answers each client id with an address of its own.
#include "DnsPeers.h"
#include "FakeLogind.h"
#include "PrivateBus.h"
#include "ProviderHost.h"
#include "SharedDefaults.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;

namespace {

QString programPath()
{
    return qEnvironmentVariable("QUELMO_BINARY_DIR") + QStringLiteral("/QuelmoDNSProxy/quelmo-dnsproxy");
}

// A system account made for the test (home in the test's folder), removed again with the object.
class TestAccount {
public:
    TestAccount(const QString& name, const QString& home) : m_name(name)
    {
        // Other tests may hold the account files' lock for a moment.
        for (int attempt = 0; attempt < 20 && !m_user; ++attempt) {
            if (QProcess::execute(QStringLiteral("useradd"), {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                                              QStringLiteral("--home-dir"), home, QStringLiteral("--shell"),
                                                              QStringLiteral("/usr/sbin/nologin"), name})
                == 0) {
                if (const passwd* entry = ::getpwnam(name.toLocal8Bit().constData()))
                    m_user = ConsoleUser::forUid(entry->pw_uid);
            } else {
                QThread::msleep(200);
            }
        }
    }
    ~TestAccount()
    {
        if (m_user)
            QProcess::execute(QStringLiteral("userdel"), {m_name});
    }
    const std::optional<ConsoleUser>& user() const { return m_user; }

    // Makes the user's files as the application would: protection on, with this client id.
    bool protect(const QString& clientID) const
    {
        const QString home = m_user->home;
        SharedDefaults(SharedDefaults::pathInHome(home)).setString(QStringLiteral("agh_client_id"), clientID);
        SystemConfiguration enabled{true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")};
        if (!SystemConfigStore(SystemConfigStore::directoryForHome(home)).saveNow(SystemConfigKind::DNSProxy, enabled).isEmpty())
            return false;
        const passwd* entry = ::getpwuid(m_user->uid);
        bool owned = ::lchown(QFile::encodeName(home).constData(), entry->pw_uid, entry->pw_gid) == 0;
        QDirIterator it(home, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            owned = ::lchown(QFile::encodeName(it.next()).constData(), entry->pw_uid, entry->pw_gid) == 0 && owned;
        return owned;
    }

private:
    QString m_name;
    std::optional<ConsoleUser> m_user;
};

} // namespace

class UserFollowingTest : public QObject {
    Q_OBJECT

    PrivateBus m_bus;
    QTemporaryDir m_dir;
    TestCertificates m_certs;
    Dnsdist m_doh;
    quint16 m_port = 0;
    QString m_config;
    QString m_remembered;
    QProcess m_daemon;
    QByteArray m_log;

    QStringList answers()
    {
        return QCoro::waitFor(kdig(m_port, QStringLiteral("www.quelmo.test"), QStringLiteral("A"), 2)).answers;
    }
    void startDaemon()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
        m_daemon.setProcessEnvironment(environment);
        m_daemon.start(programPath(), {QStringLiteral("--config"), m_config});
        QVERIFY(m_daemon.waitForStarted(10000));
    }
    void stopDaemon()
    {
        ::kill(pid_t(m_daemon.processId()), SIGTERM);
        QVERIFY(m_daemon.waitForFinished(20000));
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("Skipped: the daemon follows users only as root, and the test makes accounts");
        QUELMO_REQUIRE_BUS(m_bus);
        QVERIFY(m_dir.isValid());
        QCOMPARE(TestCertificates::make(m_dir.path(), &m_certs), QString());
        const quint16 dohPort = freeTcpPort();
        QCOMPARE(m_doh.start(Dnsdist::dohLocal(dohPort, m_certs)
                                 + QStringLiteral("addAction(HTTPPathRule(\"/dns-query/client-alice\"), SpoofAction({\"198.51.100.1\"}))\n"
                                                  "addAction(HTTPPathRule(\"/dns-query/client-bob\"), SpoofAction({\"198.51.100.2\"}))\n"),
                             dohPort),
                 QString());

        m_port = freeUdpPort();
        m_remembered = m_dir.filePath(QStringLiteral("state/dnsproxy.user"));
        m_config = m_dir.filePath(QStringLiteral("dnsproxy.conf"));
        QFile config(m_config);
        QVERIFY(config.open(QIODevice::WriteOnly));
        // No configuration folder nor shared settings file: as root, it follows the users.
        config.write(QStringLiteral("listen=127.0.0.1:%1\nstateDir=%2\nproviderStateDir=%2\ncaFile=%3\nflushTool=true\n"
                                    "filteringResolverBaseURL=https://127.0.0.1:%4/dns-query/\n"
                                    "publicResolverURL=https://127.0.0.1:%4/dns-query/none\n"
                                    "publicResolverIPURL=https://127.0.0.1:%4/dns-query/none\n")
                         .arg(m_port)
                         .arg(m_dir.filePath(QStringLiteral("state")), m_certs.caFile)
                         .arg(dohPort)
                         .toUtf8());
        config.close();
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        connect(&m_daemon, &QProcess::readyRead, this, [this] { m_log += m_daemon.readAll(); });
    }

    void cleanup()
    {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(5000);
        }
    }

    void followsTheConsoleAndRestoresTheRememberedUser()
    {
        const QString tag = QString::number(QCoreApplication::applicationPid());
        const TestAccount alice(QStringLiteral("quelmo-test-%1-a").arg(tag), m_dir.filePath(QStringLiteral("alice")));
        const TestAccount bob(QStringLiteral("quelmo-test-%1-b").arg(tag), m_dir.filePath(QStringLiteral("bob")));
        QVERIFY2(alice.user() && bob.user(), "useradd failed");
        QVERIFY(alice.protect(QStringLiteral("client-alice")));
        QVERIFY(bob.protect(QStringLiteral("client-bob")));

        // The machine starts with nobody logged in; Bob was the last one protected.
        QVERIFY(QDir().mkpath(QFileInfo(m_remembered).path()));
        QFile remembered(m_remembered);
        QVERIFY(remembered.open(QIODevice::WriteOnly));
        remembered.write(QStringLiteral("uid=%1\nname=%2\n").arg(bob.user()->uid).arg(bob.user()->name).toUtf8());
        remembered.close();
        FakeSeat seat(m_bus.address());
        QVERIFY(seat.isRegistered());
        startDaemon();
        QTRY_COMPARE_WITH_TIMEOUT(answers(), QStringList{"198.51.100.2"}, 20000);

        // Alice logs in: her protection, her client id; she is the one remembered now.
        seat.logIn(alice.user()->uid);
        QTRY_COMPARE_WITH_TIMEOUT(answers(), QStringList{"198.51.100.1"}, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(ProviderHost::rememberedUser(m_remembered), alice.user(), 20000);

        // She logs out and the machine restarts: her protection comes back before anyone logs in.
        seat.logIn(std::nullopt);
        stopDaemon();
        QVERIFY2(m_log.contains("Stopping DNS proxy, reason: 13") && m_log.contains("Stopping DNS proxy, reason: 1"), m_log.constData());
        startDaemon();
        QTRY_COMPARE_WITH_TIMEOUT(answers(), QStringList{"198.51.100.1"}, 20000);
        stopDaemon();
    }
};

QTEST_GUILESS_MAIN(UserFollowingTest)
#include "tst_userfollowing.moc"
