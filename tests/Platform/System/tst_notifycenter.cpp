#include <NotifyCenter.h>
#include <UnitSandbox.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quelmo;

namespace {

const QString flushName = QStringLiteral("com.quelmo.mac.flushDNSCache");

// Sends raw bytes to every socket file in the folder, as a confused or hostile local user might.
void sendRaw(const QString& directory, const QByteArray& bytes)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    for (const QString& file : QDir(directory).entryList(QDir::System)) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + file);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    ::close(fd);
}

QStringList socketFiles(const QString& directory)
{
    return QDir(directory).entryList(QDir::System | QDir::Files);
}

// The next line a helper writes; empty when it ends or says nothing for a long while.
QByteArray waitForLine(QProcess& helper)
{
    const QDeadlineTimer deadline(20000);
    while (!helper.canReadLine() && helper.state() != QProcess::NotRunning && !deadline.hasExpired())
        helper.waitForReadyRead(100);
    return helper.readLine();
}

} // namespace

class TestNotifyCenter : public QObject {
    Q_OBJECT
private slots:
    void deliversWithinOneProcessAndIgnoresOtherNames()
    {
        QTemporaryDir dir;
        NotifyCenter daemon(dir.path());
        NotifyCenter app(dir.path());
        QObject context;
        int flushes = 0, others = 0;
        QVERIFY(daemon.observe(flushName, &context, [&] { ++flushes; }) > 0);
        QVERIFY(daemon.observe(QStringLiteral("com.quelmo.other"), &context, [&] { ++others; }) > 0);

        app.postNotification(QStringLiteral("com.quelmo.unknown"));
        sendRaw(dir.path(), "com.quelmo.mac.flushDNSCach"); // a wrong payload reaches no one
        app.postNotification(flushName);
        QTRY_COMPARE_WITH_TIMEOUT(flushes, 1, 10000);
        QCOMPARE(others, 0);

        // One center may post to its own observers.
        daemon.postNotification(QStringLiteral("com.quelmo.other"));
        QTRY_COMPARE_WITH_TIMEOUT(others, 1, 10000);
        QCOMPARE(flushes, 1);
    }

    void observersEndWithTheirTokenOrContext()
    {
        QTemporaryDir dir;
        NotifyCenter center(dir.path());
        int first = 0, second = 0, third = 0;
        auto context = std::make_unique<QObject>();
        QObject keeper;
        const int token = center.observe(flushName, &keeper, [&] { ++first; });
        center.observe(flushName, context.get(), [&] { ++second; });
        center.observe(flushName, &keeper, [&] { ++third; });

        center.postNotification(flushName);
        QTRY_VERIFY_WITH_TIMEOUT(first == 1 && second == 1 && third == 1, 10000);

        center.removeObserver(token);
        context.reset();
        center.postNotification(flushName);
        QTRY_COMPARE_WITH_TIMEOUT(third, 2, 10000);
        QCOMPARE(first, 1);
        QCOMPARE(second, 1);

        // The last observer of a name takes its socket file with it.
        QCOMPARE(socketFiles(dir.path()).size(), 1);
        center.removeEveryObserver(&keeper);
        QVERIFY(socketFiles(dir.path()).isEmpty());
    }

    void aHandlerMayRemoveItself()
    {
        QTemporaryDir dir;
        NotifyCenter center(dir.path());
        int calls = 0;
        int token = 0;
        token = center.observe(flushName, this, [&] {
            ++calls;
            center.removeObserver(token);
        });
        center.postNotification(flushName);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
        center.postNotification(flushName);
        QTest::qWait(50);
        QCOMPARE(calls, 1);
    }

    void postingWithNoObserverDoesNothing()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("never-made"));
        NotifyCenter::postTo(missing, flushName);
        NotifyCenter::postTo(dir.path(), flushName);
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void namesAreLimited_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("one byte") << QStringLiteral("x") << true;
        QTest::newRow("longest") << QString(NotifyCenter::maxNameLength, QLatin1Char('n')) << true;
        QTest::newRow("one too long") << QString(NotifyCenter::maxNameLength + 1, QLatin1Char('n')) << false;
        // The limit counts UTF-8 bytes: 128 two-byte characters are 256 bytes.
        QTest::newRow("long in bytes") << QString(128, QChar(0xE9)) << false;
        QTest::newRow("nul") << QStringLiteral("a\0b") << false;
    }
    void namesAreLimited()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QTemporaryDir dir;
        NotifyCenter center(dir.path());
        int calls = 0;
        const int token = center.observe(name, this, [&] { ++calls; });
        QCOMPARE(token > 0, valid);
        if (!valid)
            return;
        center.postNotification(name);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    }

    // A deep folder still works: the socket path goes through the folder's descriptor.
    void deepFolder()
    {
        QTemporaryDir dir;
        const QString deep = dir.filePath(QString(120, QLatin1Char('d')));
        QVERIFY(QDir().mkpath(deep));
        NotifyCenter center(deep);
        int calls = 0;
        QVERIFY(center.observe(flushName, this, [&] { ++calls; }) > 0);
        NotifyCenter::postTo(deep, flushName);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    }

    // An observer that died without cleaning up leaves a file that refuses: posting clears it.
    void clearsSocketsOfGoneProcesses()
    {
        QTemporaryDir dir;
        // Recreate a dead socket file under an observer's name.
        NotifyCenter live(dir.path());
        live.observe(flushName, this, [] {});
        const QString liveFile = socketFiles(dir.path()).first();
        const QString dead = dir.filePath(liveFile.left(17) + QStringLiteral("dead"));
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(dead);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(dead));
        live.postNotification(flushName);
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(dir.filePath(liveFile)));
    }

    void anotherProcessObserves()
    {
        QTemporaryDir dir;
        QProcess observer;
        observer.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("observe"), dir.path(), flushName, QStringLiteral("2")});
        QVERIFY(observer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(observer.canReadLine() || observer.state() == QProcess::NotRunning, 20000);
        QCOMPARE(observer.readLine(), QByteArray("ready\n"));

        NotifyCenter::postTo(dir.path(), flushName);
        QTRY_VERIFY_WITH_TIMEOUT(observer.canReadLine(), 20000);
        QCOMPARE(observer.readLine(), QByteArray("got\n"));
        NotifyCenter::postTo(dir.path(), flushName);
        QVERIFY(observer.waitForFinished(20000));
        QCOMPARE(observer.readAll(), QByteArray("got\n"));
        QCOMPARE(observer.exitCode(), 0);
        // It removed its socket file on the way out.
        QVERIFY(socketFiles(dir.path()).isEmpty());
    }

    void anotherProcessPosts()
    {
        QTemporaryDir dir;
        NotifyCenter center(dir.path());
        int calls = 0;
        center.observe(flushName, this, [&] { ++calls; });
        QCOMPARE(QProcess::execute(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("post"), dir.path(), flushName}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
    }

    // The daemon observes as root in the shared folder; the app posts as the console user.
    // Anyone else is refused, however hard they try, and the admitted user's flood reaches the
    // observer a few times a second at the most.
    void onlyTheAdmittedUserPostsAndFloodsAreBounded()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to post as other users");
        QTemporaryDir dir;
        QCOMPARE(NotifyCenter::prepareSharedDirectory(dir.filePath(QStringLiteral("notify"))), QString());
        const QString folder = dir.filePath(QStringLiteral("notify"));
        NotifyCenter daemon(folder);
        int calls = 0;
        daemon.observe(flushName, this, [&] { ++calls; });
        const auto postAs = [&](uint uid, int count) {
            QProcess app;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QUELMO_HELPER_UID"), QString::number(uid));
            app.setProcessEnvironment(env);
            app.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("post"), folder, flushName, QString::number(count)});
            return app.waitForFinished(60000) && app.exitCode() == 0;
        };

        // Nobody admitted: the socket is root's alone.
        struct stat st {};
        const QString socket = folder + QLatin1Char('/') + socketFiles(folder).first();
        QCOMPARE(::stat(QFile::encodeName(socket).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QCOMPARE(st.st_uid, 0u);
        QVERIFY(postAs(65534, 1000));
        QTest::qWait(300);
        QCOMPARE(calls, 0);

        // The console user (here "nobody") may post now; others may not.
        daemon.setAdmittedUser(65534);
        QVERIFY(postAs(1, 1000));
        QTest::qWait(300);
        QCOMPARE(calls, 0);
        QVERIFY(postAs(65534, 1));
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);

        // A flood over a second or so: a few calls per second, the last one after the last post.
        calls = 0;
        QElapsedTimer elapsed;
        elapsed.start();
        QProcess flood;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELMO_HELPER_UID"), QStringLiteral("65534"));
        flood.setProcessEnvironment(env);
        flood.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("post"), folder, flushName, QStringLiteral("20000")});
        QVERIFY(flood.waitForStarted());
        while (flood.state() != QProcess::NotRunning)
            QTest::qWait(20);
        QTest::qWait(int(NotifyCenter::defaultDispatchInterval.count()) + 100);
        const qint64 seconds = elapsed.elapsed() / 1000 + 1;
        QVERIFY(calls >= 1);
        QVERIFY2(calls <= seconds * 1000 / NotifyCenter::defaultDispatchInterval.count() + 1,
                 qPrintable(QStringLiteral("%1 calls in %2 s").arg(calls).arg(seconds)));
    }

    // The DNS proxy as its unit runs it (root without CAP_CHOWN) takes the posts of the user at
    // the console, and from the start on, the socket files of observers that were killed are gone.
    void underItsUnitTheConsoleUsersPostsReachTheDaemon()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run as the unit does and to post as another user");
        const QStringList unit = test::underUnitCapabilities(QStringLiteral(QUELMO_DNSPROXY_UNIT));
        QVERIFY(!unit.isEmpty());
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("notify"));
        QCOMPARE(NotifyCenter::prepareSharedDirectory(folder), QString());
        const auto observe = [&](QProcess& daemon) {
            daemon.start(unit.first(), unit.mid(1) + QStringList{QStringLiteral(QUELMO_SYSTEM_HELPER), QStringLiteral("observe"), folder,
                                                                 flushName, QStringLiteral("1"), QStringLiteral("65534")});
            return daemon.waitForStarted() && waitForLine(daemon) == "ready\n";
        };
        QProcess killed;
        QVERIFY(observe(killed));
        killed.kill();
        QVERIFY(killed.waitForFinished());
        QCOMPARE(socketFiles(folder).size(), 1); // what a killed daemon leaves

        QProcess daemon;
        QVERIFY(observe(daemon));
        QCOMPARE(socketFiles(folder).size(), 1); // its own alone
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUELMO_HELPER_UID"), QStringLiteral("65534"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("post"), folder, flushName});
        QVERIFY(app.waitForFinished(60000) && app.exitCode() == 0);
        QCOMPARE(waitForLine(daemon), QByteArray("got\n"));
        QVERIFY(daemon.waitForFinished(20000));
        const QByteArray log = daemon.readAllStandardError();
        QVERIFY2(!log.contains("notification socket"), log.constData());
    }

    // The shared folder under /run is root's and closed to others, even where an earlier version
    // left it open to every user.
    void theSharedFolderIsRootsAlone()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to own the folder");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("quelmo/notify"));
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        QCOMPARE(NotifyCenter::prepareSharedDirectory(folder), QString());
        for (const QString& path : {folder, dir.filePath(QStringLiteral("quelmo"))}) {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, 0755u);
            QCOMPARE(st.st_uid, 0u);
        }
        // A link in its place is not followed.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("quelmo")), dir.filePath(QStringLiteral("other"))));
        QVERIFY(!NotifyCenter::prepareSharedDirectory(dir.filePath(QStringLiteral("other"))).isEmpty());
    }

    void defaultFolderComesFromTheEnvironment()
    {
        QTemporaryDir dir;
        qputenv("QUELMO_NOTIFY_DIR", dir.path().toLocal8Bit());
        QCOMPARE(NotifyCenter::defaultDirectory(), dir.path());
        qunsetenv("QUELMO_NOTIFY_DIR");
    }
};

QTEST_GUILESS_MAIN(TestNotifyCenter)
#include "tst_notifycenter.moc"
