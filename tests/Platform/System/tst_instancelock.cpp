#include <InstanceLock.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace quelmo;
using Outcome = InstanceLock::Outcome;

class TestInstanceLock : public QObject {
    Q_OBJECT
private slots:
    // flock(2) locks belong to an open file, so a second lock in this process stands for a second
    // copy of the daemon.
    void oneHolderAtATime()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("run/dnsproxy.lock"));
        const QString pid = QString::number(QCoreApplication::applicationPid());
        {
            const InstanceLock first(path);
            QCOMPARE(first.outcome(), Outcome::Held);
            QVERIFY(first.error().isEmpty());
            QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

            const InstanceLock second(path);
            QCOMPARE(second.outcome(), Outcome::Taken);
            QCOMPARE(second.holder(), QCoreApplication::applicationPid());
            QCOMPARE(second.takenMessage(),
                     QStringLiteral("another copy is already running (pid %1); this one exits and leaves it alone").arg(pid));
        }
        // The holder is gone (closing the file lets go, as the end of its process does), and
        // its file with it; a copy that did not end the holder removes nothing.
        QVERIFY(!QFile::exists(path));
        const InstanceLock next(path);
        QCOMPARE(next.outcome(), Outcome::Held);
    }

    // A file that cannot serve as a lock is said, and nothing behind it is opened or changed.
    void unusableFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("rootOnly");
        QTest::newRow("link to another file") << "link" << false;
        QTest::newRow("FIFO") << "fifo" << false;
        QTest::newRow("folder others may write to") << "open folder" << true;
    }
    void unusableFiles()
    {
        QFETCH(QString, setup);
        QFETCH(bool, rootOnly);
        if (rootOnly && ::geteuid() != 0)
            QSKIP("only root refuses such a folder");
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/contentfilter.lock");
        const QString target = dir.filePath(QStringLiteral("target"));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep\n");
        file.close();
        if (setup == QLatin1String("link"))
            QVERIFY(QFile::link(target, path));
        else if (setup == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);

        const InstanceLock lock(path);
        QCOMPARE(lock.outcome(), Outcome::Unavailable);
        QVERIFY(!lock.error().isEmpty());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep\n"));
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "tst_instancelock.moc"
