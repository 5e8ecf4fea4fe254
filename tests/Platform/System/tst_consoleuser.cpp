/*
 * Tests how ConsoleUser finds the user at the console: parsing logind's seat file text, the
 * synchronous fallback order in current(), account look-up by uid, ConsoleUserWatcher following a
 * seat file that is replaced, and the asynchronous find() that asks logind on the bus before the
 * seat file. initTestCase turns the PrivateBus member into the system bus, so the FakeSeat
 * registered in asksLogindFirst is what SystemBus reaches. cleanup clears SUDO_UID after every
 * test, because the environment is shared by the whole process.
 */
#include "FakeLogind.h"
#include "PrivateBus.h"

#include <ConsoleUser.h>
#include <SystemBus.h>

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace quelmo;

namespace {

// Accounts every Debian system has.
constexpr uint daemonUid = 1;
// nobody's uid; it is the SUDO_UID fallback in the tests.
constexpr uint nobodyUid = 65534;
// A uid with no account entry, as accountEntries checks with forUid.
constexpr uint noAccountUid = 3999999;

// Each call truncates and rewrites the same seat0 file in the directory. The path is returned even
// when the file could not be opened.
QString writeSeat(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("seat0"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

} // namespace

class TestConsoleUser : public QObject {
    Q_OBJECT
    PrivateBus m_bus;

private slots:
    // From here on, SystemBus connects to this private bus.
    void initTestCase() { m_bus.becomeSystemBus(); }
    void cleanup() { qunsetenv("SUDO_UID"); }

    void readsTheSeatFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The column is an int, so a missing uid is written as -1 rather than an empty optional.
        QTest::addColumn<int>("uid"); // -1 = none
        // Only ACTIVE_UID decides the answer: the comment line, SESSIONS and UIDS (which also
        // lists 0) are ignored, giving 1000.
        QTest::newRow("logind's file") << QByteArray("# This is private data.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2 c1\nUIDS=1000 0\n") << 1000;
        QTest::newRow("no active session") << QByteArray("IS_SEAT0=1\nSESSIONS=\n") << -1;
        // A value that is not wholly a number is rejected rather than read as 12.
        QTest::newRow("garbage uid") << QByteArray("ACTIVE_UID=12a\n") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void readsTheSeatFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, uid);
        const auto found = ConsoleUser::activeUidInSeatFile(text);
        // An empty optional maps to -1, so rows without a user compare against -1.
        QCOMPARE(found ? int(*found) : -1, uid);
    }

    // Without a bus: the seat file, then SUDO_UID, then this process's user.
    void fallsBackInOrder()
    {
        QTemporaryDir dir;
        ConsoleUser::Sources sources;
        // With logind switched off, current() answers at once from the seat file, SUDO_UID and the
        // process user.
        sources.useLogind = false;
        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(daemonUid) + "\n");
        qputenv("SUDO_UID", QByteArray::number(nobodyUid));
        // The seat file comes before SUDO_UID: uid 1 resolves to daemon although SUDO_UID names
        // nobody.
        QCOMPARE(ConsoleUser::current(sources)->name, QStringLiteral("daemon"));

        // A seat uid with no account is passed over, so the answer falls to SUDO_UID, which is
        // nobody.
        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(noAccountUid) + "\n");
        QCOMPARE(ConsoleUser::current(sources)->name, QStringLiteral("nobody"));
        // A seat file that does not exist also falls through to SUDO_UID.
        sources.seatFile = dir.filePath(QStringLiteral("missing"));
        QCOMPARE(ConsoleUser::current(sources)->uid, nobodyUid);

        qunsetenv("SUDO_UID");
        // With neither the seat file nor SUDO_UID, the answer is this process's own user.
        QCOMPARE(ConsoleUser::current(sources), ConsoleUser::forUid(uint(::getuid())));
        sources.useProcessUser = false;
        // With the process user switched off too, no source is left and the result is empty.
        QVERIFY(!ConsoleUser::current(sources));
    }

    void accountEntries()
    {
        const auto root = ConsoleUser::forUid(0);
        QVERIFY(root);
        QCOMPARE(root->name, QStringLiteral("root"));
        QCOMPARE(root->home, QStringLiteral("/root"));
        QVERIFY(!ConsoleUser::forUid(noAccountUid));
    }

    // Without logind on the bus, logind's seat file is followed: it is replaced on every change.
    void watcherFollowsTheSeatFileWithoutLogind()
    {
        QTemporaryDir dir;
        const QString seat = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(daemonUid) + "\n");
        // The first userChanged comes after start(), from the loop, which is why the test waits
        // for it.
        ConsoleUserWatcher watcher(seat);
        QSignalSpy changed(&watcher, &ConsoleUserWatcher::userChanged);
        watcher.start();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 10000);
        QCOMPARE(watcher.user()->name, QStringLiteral("daemon"));

        // The new contents go into a sibling file and are renamed over seat0, so the watcher must
        // notice a replaced file, not only a write to it.
        QFile next(dir.filePath(QStringLiteral(".seat0")));
        QVERIFY(next.open(QIODevice::WriteOnly));
        next.write("IS_SEAT0=1\nSESSIONS=\n");
        next.close();
        QVERIFY(::rename(QFile::encodeName(next.fileName()).constData(), QFile::encodeName(seat).constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 10000);
        // The new file has no ACTIVE_UID, so the second change reports no user.
        QCOMPARE(watcher.user(), std::nullopt);
    }

    void asksLogindFirst()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        QTemporaryDir dir;
        ConsoleUser::Sources sources;
        sources.seatFile = writeSeat(dir, "ACTIVE_UID=" + QByteArray::number(nobodyUid) + "\n");

        // No logind on the bus: the seat file answers.
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);

        // The fake logind on the private bus reports daemon's uid for the active session, which
        // differs from the seat file's nobody.
        FakeSeat logind(m_bus.address(), daemonUid);
        QVERIFY(logind.isRegistered());
        // The bus is connected away from the loop; logind is asked once it is.
        QTRY_VERIFY_WITH_TIMEOUT(SystemBus::instance().connection(), 10000);

        // Once connected, logind's answer (daemon) wins over the seat file (nobody).
        const auto user = QCoro::waitFor(ConsoleUser::find(sources));
        QVERIFY(user);
        QCOMPARE(user->uid, daemonUid);
        QCOMPARE(user->name, QStringLiteral("daemon"));

        // A seat with no active session, or a session user without an account, is no answer.
        logind.uid = std::nullopt;
        // With no active session in logind, find() falls back to the seat file.
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);
        logind.uid = noAccountUid;
        // A logind uid with no account is also skipped in favour of the seat file.
        QCOMPARE(QCoro::waitFor(ConsoleUser::find(sources))->uid, nobodyUid);
    }
};

QTEST_GUILESS_MAIN(TestConsoleUser)
#include "tst_consoleuser.moc"
