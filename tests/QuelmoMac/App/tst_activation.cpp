// The installed program as launchers meet it: on a session bus of the test's own that knows the
// packaged service file, a browser's launcher opens a sign-in callback over D-Bus, which starts
// the application; a later plain start hands over to it and ends. No token shows in any
// process's arguments, and the application leaves no socket behind in its runtime or temp folder.
#include <ApplicationService.h>
#include <PrivateBus.h>
#include <StandInProcess.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using quelmo::ApplicationService;

namespace {

// True only when the whole text was written.
bool writeFile(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The processes whose command line holds `text`.
QStringList processesWhoseArgumentsHold(const QByteArray& text)
{
    // Reads each /proc entry's cmdline, whose arguments are NUL-separated; entries that are not
    // processes, or processes that ended, fail to open and are skipped.
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            found << pid;
    }
    return found;
}

// QDir lists sockets only with the System filter, and lstat keeps a symlink that points to a
// socket from being counted.
QStringList socketsUnder(const QString& folder)
{
    QStringList sockets;
    QDirIterator it(folder, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            sockets << path;
    }
    return sockets;
}

} // namespace

class ActivationTest : public QObject {
    Q_OBJECT

private slots:
    void launchersReachTheApplicationOverTheBus()
    {
        quelmo::test::StandInProcess standIn;
        QVERIFY2(standIn.isReady(), qPrintable(standIn.error()));
        QTemporaryDir home;
        QVERIFY(home.isValid());
        for (const char* folder : {"runtime", "tmp", "services"})
            QVERIFY(QDir(home.path()).mkpath(QString::fromLatin1(folder)));
        // The runtime folder is made owner-only, as the XDG base directory specification requires
        // of XDG_RUNTIME_DIR.
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The packaged service file, naming the program where the build put it.
        QFile packaged(QStringLiteral(QUELMO_SERVICE_TEMPLATE));
        QVERIFY(packaged.open(QIODevice::ReadOnly));
        QByteArray service = packaged.readAll();
        // The placeholder becomes the folder of the built program, so the bus starts this build's
        // binary.
        service.replace("@QUELMO_INSTALL_BINDIR@", QFile::encodeName(QFileInfo(QStringLiteral(QUELMO_APP_PROGRAM)).absolutePath()));
        QVERIFY(writeFile(home.filePath(QStringLiteral("services/com.quelmo.mac.service")), service));
        const QString config = home.filePath(QStringLiteral("bus.conf"));
        // A session bus that listens on a socket in /tmp, finds activatable services only in the
        // test's services folder, and lets anyone send to or own any name.
        QVERIFY(writeFile(config, "<busconfig>\n"
                                  "  <type>session</type>\n"
                                  "  <listen>unix:tmpdir=/tmp</listen>\n"
                                  "  <servicedir>" + QFile::encodeName(home.filePath(QStringLiteral("services"))) + "</servicedir>\n"
                                  "  <policy context=\"default\">\n"
                                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                  "    <allow eavesdrop=\"true\"/>\n"
                                  "    <allow own=\"*\"/>\n"
                                  "  </policy>\n"
                                  "</busconfig>\n"));

        // What the bus passes to the programs it starts.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removing the user's bus address keeps the activated application from reaching the real
        // session bus.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QUELMO_CONFIG"), standIn.writeConfigFile(home.filePath(QStringLiteral("quelmo.conf"))));
        environment.insert(QStringLiteral("QUELMO_EXTENSION_MANAGER"), QStringLiteral("scripted"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
        environment.insert(QStringLiteral("QUELMO_NOTIFY_DIR"), home.filePath(QStringLiteral("runtime")));
        PrivateBus bus(config, environment);
        QUELMO_REQUIRE_BUS(bus);

        // A named connection, so the scope guard can disconnect it by the same name.
        QDBusConnection launcher = QDBusConnection::connectToBus(bus.address(), QStringLiteral("launcher"));
        uint applicationPid = 0;
        // The guard runs on every exit, failed checks included, and kills the activated
        // application, which would otherwise outlive the test.
        const auto end = qScopeGuard([&] {
            if (applicationPid > 0)
                ::kill(pid_t(applicationPid), SIGKILL);
            QDBusConnection::disconnectFromBus(QStringLiteral("launcher"));
        });

        // The browser's launcher opens the callback: the bus starts the application, which takes
        // the URL and checks it against a sign-in it never began.
        const QByteArray token = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        // A fresh UUID serves as both tokens, so any match in a command line can only come from
        // this URL; "forged" matches no sign-in the application began.
        const QString url = QStringLiteral("quelmo-mac://auth-callback?access_token=%1&refresh_token=%1&state=forged")
                                .arg(QString::fromLatin1(token));
        QDBusMessage open = QDBusMessage::createMethodCall(ApplicationService::serviceName, ApplicationService::objectPath,
                                                           QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
        open.setArguments({QStringList{url}, QVariantMap()});
        // The call first waits for the bus to start the application, hence the long timeout; a
        // failure message appends the bus's error output.
        QDBusPendingCall opened = launcher.asyncCall(open, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(opened.isFinished(), 120000);
        QVERIFY2(!opened.isError(), qPrintable(opened.error().message() + QString::fromUtf8(bus.errorOutput())));
        // The bus reports which process owns the name, and its /proc exe link must resolve to the
        // built program.
        applicationPid = launcher.interface()->servicePid(ApplicationService::serviceName).value();
        QVERIFY(applicationPid > 0);
        QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(applicationPid)).canonicalFilePath(),
                 QFileInfo(QStringLiteral(QUELMO_APP_PROGRAM)).canonicalFilePath());
        // The activated application's error output reaches the bus's, which is where the rejection
        // of the callback shows.
        QTRY_VERIFY2_WITH_TIMEOUT(bus.errorOutput().contains("Ignored a sign-in callback that no pending sign-in asked for"),
                                  bus.errorOutput().constData(), 30000);
        // The URL travelled inside the D-Bus message, so no command line may hold the token.
        QCOMPARE(processesWhoseArgumentsHold(token), QStringList());

        // A plain start asks the running application to show itself and ends.
        QProcess second;
        QProcessEnvironment secondEnvironment = environment;
        // Only the second start is given the private bus address, so it finds the running instance
        // there.
        secondEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        second.setProcessEnvironment(secondEnvironment);
        second.start(QStringLiteral(QUELMO_APP_PROGRAM), {});
        QVERIFY(second.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // The name still belongs to the first process: the second start handed over and did not
        // take the name.
        QCOMPARE(launcher.interface()->servicePid(ApplicationService::serviceName).value(), applicationPid);

        // These are the folders XDG_RUNTIME_DIR and TMPDIR point to; the bus's own socket is in
        // /tmp, outside them.
        for (const char* folder : {"runtime", "tmp"})
            QCOMPARE(socketsUnder(home.filePath(QString::fromLatin1(folder))), QStringList());
    }
};

QTEST_GUILESS_MAIN(ActivationTest)
#include "tst_activation.moc"
