// The daemon as it runs: the built program, started with --config against the stand-in,
// following its system configuration file, flushing on the stand-in's command and reporting a
// critical stop to it.
#include "DnsPeers.h"
#include "HttpSession.h"
#include "Logger.h"
#include "SharedDefaults.h"
#include "StandInProcess.h"
#include "SystemConfigStore.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace quelmo;
using namespace quelmo::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* deviceUUID = "6F1C5A0E-1B2C-4D3E-8F40-0000000000AA";

QString programPath()
{
    return qEnvironmentVariable("QUELMO_BINARY_DIR") + QStringLiteral("/QuelmoDNSProxy/quelmo-dnsproxy");
}

// The built daemon started with a configuration file; it posts and hears notifications in the
// file's folder, its output collects in `log`, and it is killed when the object goes.
struct Daemon {
    QProcess process;
    QByteArray log;

    explicit Daemon(const QString& configPath, QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
    {
        env.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), QFileInfo(configPath).path());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead, &process, [this] { log += process.readAll(); });
        process.start(programPath(), {QStringLiteral("--config"), configPath});
    }
    ~Daemon()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

} // namespace

class ProgramTest : public QObject {
    Q_OBJECT

    QJsonDocument control(const QString& standInControl, const QByteArray& verb, const QString& path)
    {
        HttpSession session(10s, 10s);
        QNetworkRequest request(QUrl(standInControl + path));
        const HttpResponse r = QCoro::waitFor(session.send(request, verb));
        return QJsonDocument::fromJson(r.body);
    }

    QList<QJsonObject> dyingBreaths(const QString& standInControl)
    {
        QList<QJsonObject> calls;
        for (const auto& call : control(standInControl, "GET", QStringLiteral("/control/function-calls")).array()) {
            if (call[QStringLiteral("name")].toString() == QLatin1String("dying-breath"))
                calls << call[QStringLiteral("body")].toObject();
        }
        return calls;
    }

    bool commandSocketOpen(const QString& standInControl)
    {
        const auto devices = control(standInControl, "GET", QStringLiteral("/control/commands"))[QStringLiteral("devices")].toArray();
        return std::any_of(devices.begin(), devices.end(), [](const QJsonValue& id) {
            return id.toString().compare(QLatin1String(deviceUUID), Qt::CaseInsensitive) == 0;
        });
    }

    bool answers(quint16 port)
    {
        return QCoro::waitFor(kdig(port, QStringLiteral("www.quelmo.test"), QStringLiteral("A"), 2)).status
            == QLatin1String("NOERROR");
    }

private slots:
    void helpAndBadConfiguration()
    {
        QProcess help;
        help.start(programPath(), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(10000));
        const QByteArray text = help.readAllStandardOutput();
        for (const char* key : {"filteringResolverBaseURL", "passthroughDomains", "listen", "sharedDefaultsFile",
                                "systemConfigDir", "caFile", "flushTool", "webSocketPort", "anonKey"})
            QVERIFY2(text.contains(key), key);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bad.conf"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("listen=localhost:53\n");
        f.close();
        QProcess bad;
        bad.start(programPath(), {QStringLiteral("--config"), path});
        QVERIFY(bad.waitForFinished(10000));
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY(bad.readAllStandardError().contains("listen: not an address and port: localhost:53"));
    }

    void asRootWithNobodyAtTheConsole()
    {
        if (::geteuid() != 0)
            QSKIP("runs the daemon as root");
        if (QFile::exists(QStringLiteral("/run/systemd/seats/seat0")))
            QSKIP("someone may be at this machine's console");
        QTemporaryDir dir;
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, {true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")}),
                 QString());
        const QString configPath = dir.filePath(QStringLiteral("dnsproxy.conf"));
        QFile config(configPath);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("listen=127.0.0.1:%1\nsystemConfigDir=%2\nflushTool=true\nproviderStateDir=%3\n")
                         .arg(freeUdpPort())
                         .arg(store.directory(), dir.path())
                         .toUtf8());
        config.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("SUDO_UID"));
        Daemon daemon(configPath, env);
        QVERIFY(daemon.process.waitForStarted(10000));
        const QByteArray& log = daemon.log;
        // Root is nobody's console user: its own files are not read.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("No AGH client ID found"), 20000);
        QVERIFY2(log.contains("Cannot determine console user"), log.constData());
        QVERIFY(!log.contains("Reading config from"));
    }

    void runsFlushesAndReportsACriticalStop()
    {
        test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const QString controlURL = standIn.controlURL();

        QTemporaryDir dir;
        const QString sharedFile = dir.filePath(QStringLiteral("shared.plist"));
        SharedDefaults shared(sharedFile);
        shared.setString(QStringLiteral("agh_client_id"), QStringLiteral("client-e2e"));
        shared.setString(QStringLiteral("device_id"), QString::fromLatin1(deviceUUID));
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        SystemConfiguration enabled{true, QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo DNS Protection")};
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, enabled), QString());

        const quint16 port = freeUdpPort();
        const QString configPath = dir.filePath(QStringLiteral("dnsproxy.conf"));
        QFile config(configPath);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(standIn.configText());
        config.write(QStringLiteral("listen=127.0.0.1:%1\nsharedDefaultsFile=%2\nsystemConfigDir=%3\nflushTool=true\nproviderStateDir=%4\n")
                         .arg(port)
                         .arg(sharedFile, store.directory(), dir.path())
                         .toUtf8());
        config.close();

        Daemon running(configPath);
        QProcess& daemon = running.process;
        QVERIFY(daemon.waitForStarted(10000));
        const QByteArray& log = running.log;

        QTRY_VERIFY_WITH_TIMEOUT(answers(port), 20000);

        // A second copy started by mistake exits at once and leaves the running one as it was.
        QFile stateFile(dir.filePath(QStringLiteral("dnsproxy.state")));
        QVERIFY(stateFile.open(QIODevice::ReadOnly));
        const QByteArray state = stateFile.readAll();
        stateFile.close();
        {
            Daemon copy(configPath);
            QVERIFY(copy.process.waitForFinished(10000));
            copy.log += copy.process.readAll();
            QVERIFY(copy.process.exitCode() != 0);
            QVERIFY2(copy.log.contains(QStringLiteral("quelmo-dnsproxy: another copy is already running (pid %1)")
                                           .arg(daemon.processId())
                                           .toUtf8()),
                     copy.log.constData());
        }
        QVERIFY(stateFile.open(QIODevice::ReadOnly));
        QCOMPARE(stateFile.readAll(), state);
        QVERIFY(answers(port));

        QTRY_VERIFY_WITH_TIMEOUT(commandSocketOpen(controlURL), 20000);
        control(controlURL, "POST", QStringLiteral("/control/flush?device=%1").arg(QString::fromLatin1(deviceUUID)));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Flushed the system DNS cache (true)"), 20000);

        // Disabled by the app: a critical stop, reported.
        enabled.enabled = false;
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, enabled), QString());
        QTRY_COMPARE_WITH_TIMEOUT(dyingBreaths(controlURL).size(), 1, 20000);
        const QJsonObject report = dyingBreaths(controlURL).first();
        QCOMPARE(report[QStringLiteral("device_id")].toString().toUpper(), QString::fromLatin1(deviceUUID));
        QCOMPARE(report[QStringLiteral("stop_reason")].toString(), QStringLiteral("config_disabled"));
        QCOMPARE(report[QStringLiteral("severity")].toString(), QStringLiteral("critical"));
        QTRY_VERIFY_WITH_TIMEOUT(!answers(port), 20000);

        // Enabled again, then signed out (device id removed) and stopped: no report.
        enabled.enabled = true;
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy, enabled), QString());
        QTRY_VERIFY_WITH_TIMEOUT(answers(port), 20000);
        shared.remove(QStringLiteral("device_id"));
        ::kill(pid_t(daemon.processId()), SIGTERM);
        QVERIFY(daemon.waitForFinished(20000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QVERIFY(log.contains("Stopping DNS proxy, reason: 1"));
        QCOMPARE(dyingBreaths(controlURL).size(), 1);

        // What reaches the journal names the ids by their tags only: neither lets anyone act
        // as this user or device.
        QVERIFY2(log.contains("DNS proxy started with client: " + logTag(u"client-e2e").toLatin1()), log.constData());
        QVERIFY(log.contains("WS: Starting monitor with deviceID: " + logTag(QString::fromLatin1(deviceUUID)).toLatin1()));
        QVERIFY2(!log.contains("client-e2e"), log.constData());
        QVERIFY(!log.toUpper().contains(deviceUUID));
    }
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "tst_program.moc"
