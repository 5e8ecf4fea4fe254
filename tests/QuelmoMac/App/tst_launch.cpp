// Starts the application under Xvfb against the running stand-in and follows it from the first
// screen to the sidebar, then once more as the returning user, and once with an alert to open at
// start; and checks that the installed program carries none of the driving done here.
#include <StandInProcess.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// One run of `quelmo` in its own process group (xvfb-run, Xvfb and the program), so a run that
// hangs is stopped whole.
class AppRun {
public:
    AppRun(const QProcessEnvironment& environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setChildProcessModifier([] { ::setsid(); });
        m_process.start(QStringLiteral("xvfb-run"),
                        {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x800x24 -nolisten tcp"),
                         QStringLiteral(QUELMO_DRIVE_PROGRAM)});
    }
    ~AppRun()
    {
        if (m_process.state() != QProcess::NotRunning && m_process.processId() > 0) {
            ::kill(-pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }
    // The "setup-state:" lines until the program ends (it quits once the sidebar is shown).
    QStringList states(int timeoutMs)
    {
        m_process.waitForFinished(timeoutMs);
        QStringList states;
        for (const QByteArray& line : m_process.readAllStandardOutput().split('\n')) {
            if (line.startsWith("setup-state: "))
                states << QString::fromUtf8(line.mid(13));
            else if (line.startsWith("intro-page: "))
                m_introPages << QString::fromUtf8(line.mid(12));
            else if (line == "alert-shown")
                m_alertsShown << states.size();
        }
        m_errors = QString::fromUtf8(m_process.readAllStandardError());
        return states;
    }
    bool exitedCleanly() const { return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0; }
    QString errors() const { return m_errors; }
    // The explainer's pages in the order they were shown.
    QStringList introPages() const { return m_introPages; }
    // For each alert screen that showed, how many setup states had been reported before it.
    QList<qsizetype> alertsShown() const { return m_alertsShown; }

private:
    QProcess m_process;
    QString m_errors;
    QStringList m_introPages;
    QList<qsizetype> m_alertsShown;
};

// The environment of a run of the application with its own folders under `home`, against
// `standIn`, driven in `drive` mode.
QProcessEnvironment appEnvironment(const quelmo::test::StandInProcess& standIn, const QTemporaryDir& home, const QString& drive)
{
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("QUELMO_CONFIG"), standIn.writeConfigFile(home.filePath(QStringLiteral("quelmo.conf"))));
    environment.insert(QStringLiteral("QUELMO_EXTENSION_MANAGER"), QStringLiteral("scripted"));
    environment.insert(QStringLiteral("QUELMO_TEST_DRIVE"), drive);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), home.filePath(QStringLiteral("runtime")));
    return environment;
}

// A POST to the stand-in's control API, as scripts/run makes it; the reply's body, empty when it
// failed.
QByteArray controlPost(const quelmo::test::StandInProcess& standIn, const QString& pathAndQuery)
{
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.post(QNetworkRequest(QUrl(standIn.controlURL() + pathAndQuery)), QByteArray()));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
}

// The processes whose environment carries `mark` (pid, parent, session and command line), so a
// run's leftovers are told from every other process of the machine.
QStringList processesMarked(const QByteArray& mark)
{
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(mark))
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        stat.open(QIODevice::ReadOnly);
        command.open(QIODevice::ReadOnly);
        // After the command's closing parenthesis: state, parent, group, session.
        const QList<QByteArray> fields = stat.readAll().split(')').constLast().trimmed().split(' ');
        found << QStringLiteral("%1 (parent %2, session %3): %4")
                     .arg(pid, QString::fromLatin1(fields.value(1)), QString::fromLatin1(fields.value(3)),
                          QString::fromLocal8Bit(command.readAll().replace('\0', ' ').trimmed()));
    }
    return found;
}

} // namespace

class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
            QSKIP("xvfb-run is not installed (scripts/install-deps)");
    }

    // The setup driver presses buttons on its own: only the test program has it.
    void theInstalledProgramCannotBeDriven()
    {
        QFile program(QStringLiteral(QUELMO_APP_PROGRAM));
        QVERIFY(program.open(QIODevice::ReadOnly));
        const QByteArray bytes = program.readAll();
        QVERIFY(!bytes.contains("QUELMO_TEST_DRIVE"));
        QVERIFY(!bytes.contains("setup-state: "));
    }

    void newUserReachesTheSidebarAndComesBackToIt()
    {
        quelmo::test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QProcessEnvironment environment = appEnvironment(standIn, home, QStringLiteral("until-ready"));

        {
            AppRun first(environment);
            const QStringList states = first.states(90000);
            QVERIFY2(first.exitedCleanly(), qPrintable(first.errors()));
            QCOMPARE(states, (QStringList{"intro", "signIn", "installExtension", "setupDNS", "ready"}));
            // The three explainer pages and the consent page came before sign-in.
            QCOMPARE(first.introPages(), (QStringList{"0", "1", "2", "3"}));
        }
        const QString systemFolder = home.filePath(QStringLiteral("config/quelmo/system"));
        QVERIFY(QFile::exists(systemFolder + QStringLiteral("/dnsproxy.json")));
        QVERIFY(QFile::exists(systemFolder + QStringLiteral("/contentfilter.json")));

        // The returning user: the session and the protection state are restored at launch.
        AppRun second(environment);
        const QStringList states = second.states(90000);
        QVERIFY2(second.exitedCleanly(), qPrintable(second.errors()));
        QVERIFY2(!states.contains(QStringLiteral("intro")) && !states.contains(QStringLiteral("signIn"))
                     && !states.contains(QStringLiteral("setupDNS")),
                 qPrintable(states.join(QLatin1Char(' '))));
        QCOMPARE(states.constLast(), QStringLiteral("ready"));
    }

    // Without a session bus the application starts none of its own (libdbus would start one on the
    // X display, and that bus a keyring daemon for the keychain): once it has quit, nothing it
    // started runs on, while the display it ran on stays (a bus started there lives as long).
    void noSessionBusLeavesNothingRunning()
    {
        quelmo::test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess display;
        display.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                               QStringLiteral("tcp")});
        QVERIFY(display.waitForStarted());
        const auto stopDisplay = qScopeGuard([&] {
            display.terminate();
            display.waitForFinished(5000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(display.canReadLine(), 20000);
        const QByteArray number = display.readLine().trimmed();

        QProcessEnvironment environment = appEnvironment(standIn, home, QStringLiteral("until-ready"));
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number));
        const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces);
        environment.insert(QStringLiteral("QUELMO_TEST_RUN"), run);
        const QByteArray mark = "QUELMO_TEST_RUN=" + run.toLatin1();
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(QUELMO_DRIVE_PROGRAM), {});
        QVERIFY(app.waitForFinished(90000));
        QVERIFY2(app.readAllStandardOutput().contains("setup-state: ready"), app.readAllStandardError().constData());

        QStringList left = processesMarked(mark);
        for (int i = 0; i < 25 && !left.isEmpty(); ++i) {
            QTest::qWait(200);
            left = processesMarked(mark);
        }
        // A failing run must not leave them either.
        for (const QString& process : left)
            ::kill(pid_t(process.section(QLatin1Char(' '), 0, 0).toInt()), SIGKILL);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
    }

    // scripts/run --alerts: the alert handed over at start opens once the window shows Home,
    // not while the setup screens still show.
    void theStartAlertOpensOnceHomeShows()
    {
        quelmo::test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        const QByteArray item = controlPost(standIn, QStringLiteral("/control/demo/alerts?open=own"));
        QVERIFY(!item.isEmpty());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = appEnvironment(standIn, home, QStringLiteral("until-alert"));
        environment.insert(QStringLiteral("QUELMO_OPEN_ALERT"), QString::fromUtf8(item));

        AppRun run(environment);
        const QStringList states = run.states(90000);
        QVERIFY2(run.exitedCleanly(), qPrintable(run.errors()));
        QCOMPARE(states.constLast(), QStringLiteral("ready"));
        // Shown once, after every setup stage.
        QCOMPARE(run.alertsShown(), QList<qsizetype>{states.size()});
        QVERIFY2(!run.errors().contains(QLatin1String("is not a function")), qPrintable(run.errors()));
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_launch.moc"
