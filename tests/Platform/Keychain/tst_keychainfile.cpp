#include "Keychain.h"
#include "KeychainFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quelmo;

class KeychainFileTest : public QObject {
    Q_OBJECT
private slots:
    void itemsAreKeptApartAndReplaced()
    {
        QTemporaryDir dir;
        KeychainFile file(dir.filePath("quelmo/keychain.json"));
        QVERIFY(!file.read("svc", "acct"));
        const QByteArray binary("line\nbreak\0zero\xff", 16);
        QVERIFY(file.save("svc", "acct", binary));
        QVERIFY(file.save("svc", "other", "second"));
        QVERIFY(file.save("svc\nacct", "", "crafted"));   // must not collide with ("svc", "acct")
        QVERIFY(file.save("svc", "acct", binary + "2")); // replaces

        QCOMPARE(*file.read("svc", "acct"), binary + "2");
        QCOMPARE(*file.read("svc", "other"), QByteArray("second"));
        QVERIFY(file.remove("svc", "acct"));
        QVERIFY(!file.read("svc", "acct"));
        QVERIFY(file.remove("svc", "acct")); // already gone
        QCOMPARE(*file.read("svc", "other"), QByteArray("second"));
    }

    void fileIsPrivate()
    {
        QTemporaryDir dir;
        KeychainFile file(dir.filePath("quelmo/keychain.json"));
        QVERIFY(file.save("svc", "acct", "secret"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(file.path()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat(QFile::encodeName(dir.filePath("quelmo")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0700u);
        QCOMPARE(QDir(dir.filePath("quelmo")).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"keychain.json", "keychain.json.lock"}));
        QCOMPARE(::stat(QFile::encodeName(file.path() + ".lock").constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void damagedOrLinkedFile()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("quelmo"));
        const QString path = dir.filePath("quelmo/keychain.json");
        {
            QFile damaged(path);
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write("{not json");
        }
        KeychainFile file(path);
        QVERIFY(!file.read("svc", "acct"));
        QVERIFY(file.save("svc", "acct", "fresh")); // starts afresh rather than never saving again
        QCOMPARE(*file.read("svc", "acct"), QByteArray("fresh"));

        // A link planted in place of the store is neither read nor written through.
        const QString elsewhere = dir.filePath("elsewhere.json");
        QVERIFY(QFile::rename(path, elsewhere));
        QVERIFY(QFile::link(elsewhere, path));
        QVERIFY(!file.read("svc", "acct"));
        QVERIFY(!file.save("svc", "acct", "x"));
    }

    // Processes of one user change the store at once: every item each of them saved is kept.
    void processesChangingAtOnceLoseNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("quelmo/keychain.json");
        constexpr int processes = 4;
        constexpr int items = 20;
        QList<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = ::fork();
            QVERIFY(pid >= 0);
            if (pid == 0) {
                KeychainFile file(path);
                bool saved = true;
                for (int i = 0; i < items; ++i)
                    saved = file.save("svc", QStringLiteral("p%1-%2").arg(p).arg(i), "secret") && saved;
                ::_exit(saved ? 0 : 1);
            }
            children << pid;
        }
        for (const pid_t pid : children) {
            int status = 0;
            QCOMPARE(::waitpid(pid, &status, 0), pid);
            QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a save failed");
        }
        KeychainFile file(path);
        for (int p = 0; p < processes; ++p) {
            for (int i = 0; i < items; ++i)
                QVERIFY2(file.read("svc", QStringLiteral("p%1-%2").arg(p).arg(i)), qPrintable(QStringLiteral("p%1-%2").arg(p).arg(i)));
        }
        // Only the store and its lock remain beside it.
        QCOMPARE(QDir(dir.filePath("quelmo")).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"keychain.json", "keychain.json.lock"}));
    }

    void keychainWithoutSessionBusUsesTheFile()
    {
        QVERIFY(!Keychain::instance().usesSecretService());
        QVERIFY(KeychainFile::defaultPath().startsWith(qEnvironmentVariable("XDG_DATA_HOME") + "/quelmo/"));
        auto& keychain = Keychain::instance();
        QVERIFY(QCoro::waitFor(keychain.save("com.quelmo.test", "session", "token-value")));
        QCOMPARE(*QCoro::waitFor(keychain.read("com.quelmo.test", "session")), QByteArray("token-value"));
        QCOMPARE(*KeychainFile(KeychainFile::defaultPath()).read("com.quelmo.test", "session"),
                 QByteArray("token-value"));
        QVERIFY(QCoro::waitFor(keychain.remove("com.quelmo.test", "session")));
        QVERIFY(!QCoro::waitFor(keychain.read("com.quelmo.test", "session")));
    }
};

QTEST_GUILESS_MAIN(KeychainFileTest)
#include "tst_keychainfile.moc"
