/*
 * Tests a store that saves, loads and removes system configurations as JSON files in one folder,
 * and tells every store following that folder when a kind's file changes. Two stores on one folder
 * stand for the app and the daemon: the one that saves emits `changed` itself, while the other
 * learns of it from the file system, so the tests wait for it. Other cases check that an
 * unreadable file gives an error naming the file and the reason. They also check that links,
 * directories and files of another owner are refused, and that missing JSON keys take defaults.
 * `load`, `save` and `remove` return coroutine tasks, run to their end here with `QCoro::waitFor`;
 * `loadNow` and `saveNow` give their result directly.
 */
#include <SystemConfigStore.h>

#include <QCoroTask>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quelmo;

namespace {

// Only `enabled` varies, so two configurations from here compare equal exactly when their flags
// match.
SystemConfiguration dnsProxy(bool enabled)
{
    SystemConfiguration c;
    c.enabled = enabled;
    c.providerBundleIdentifier = QStringLiteral("com.quelmo.mac.dnsproxy");
    c.serverAddress = QStringLiteral("quelmo DNS Protection");
    return c;
}

// Takes the first argument of each recorded `changed` signal, in the order emitted, so a test can
// compare whole sequences and counts of kinds.
QList<SystemConfigKind> kindsIn(const QSignalSpy& spy)
{
    QList<SystemConfigKind> kinds;
    for (const QList<QVariant>& args : spy)
        kinds << args.at(0).value<SystemConfigKind>();
    return kinds;
}

// `QVERIFY` in a helper returns only from the helper: the test is marked failed but its caller
// carries on. `Truncate` keeps a shorter write from leaving old bytes behind.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

} // namespace

class TestSystemConfigStore : public QObject {
    Q_OBJECT
private slots:
    void defaultDirectories()
    {
        // The folder is `.config/quelmo/system` under the given home; the default is checked only
        // by its ending, since the home differs from machine to machine.
        QCOMPARE(SystemConfigStore::directoryForHome(QStringLiteral("/home/standard")),
                 QStringLiteral("/home/standard/.config/quelmo/system"));
        QVERIFY(SystemConfigStore::defaultDirectory().endsWith(QStringLiteral("/quelmo/system")));
    }

    // The app saves and removes; the daemon's own store sees every step.
    void appAndDaemonFollowOneFolder()
    {
        QTemporaryDir dir;
        SystemConfigStore app(dir.path());
        SystemConfigStore daemon(dir.path());
        QSignalSpy appSpy(&app, &SystemConfigStore::changed);
        QSignalSpy daemonSpy(&daemon, &SystemConfigStore::changed);

        // A kind never saved gives neither a configuration nor an error, which tells "not there"
        // apart from "unreadable".
        auto nothing = QCoro::waitFor(daemon.load(SystemConfigKind::DNSProxy));
        QVERIFY(!nothing.configuration);
        QVERIFY(nothing.error.isEmpty());

        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::DNSProxy, dnsProxy(true))), QString());
        // The saving store has already emitted by the time `waitFor` returns, so no wait is
        // needed; the daemon hears only through the folder, hence the timed retry below.
        QCOMPARE(kindsIn(appSpy), QList{SystemConfigKind::DNSProxy}); // at once, once
        QTRY_COMPARE_WITH_TIMEOUT(daemonSpy.size(), 1, 10000);
        QCOMPARE(kindsIn(daemonSpy), QList{SystemConfigKind::DNSProxy});
        auto loaded = QCoro::waitFor(daemon.load(SystemConfigKind::DNSProxy));
        QVERIFY(loaded.error.isEmpty());
        QCOMPARE(*loaded.configuration, dnsProxy(true));

        // A stray file in the folder is no change of either configuration.
        writeFile(dir.filePath(QStringLiteral("notes.txt")), "x");
        SystemConfiguration filter;
        filter.enabled = true;
        filter.filterSockets = true;
        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::ContentFilter, filter)), QString());
        // `notes.txt` was written before this save, yet the count moves from 1 to 2 with
        // ContentFilter last; the full list checked at the end proves the stray file never
        // counted.
        QTRY_COMPARE_WITH_TIMEOUT(daemonSpy.size(), 2, 10000);
        QCOMPARE(kindsIn(daemonSpy).last(), SystemConfigKind::ContentFilter);
        QCOMPARE(*QCoro::waitFor(daemon.load(SystemConfigKind::ContentFilter)).configuration, filter);

        // Saving the same configuration again is still a write the daemon hears about.
        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::DNSProxy, dnsProxy(true))), QString());
        QTRY_COMPARE_WITH_TIMEOUT(daemonSpy.size(), 3, 10000);

        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::DNSProxy, dnsProxy(false))), QString());
        QTRY_COMPARE_WITH_TIMEOUT(daemonSpy.size(), 4, 10000);
        QCOMPARE(QCoro::waitFor(daemon.load(SystemConfigKind::DNSProxy)).configuration->enabled, false);

        QCOMPARE(QCoro::waitFor(app.remove(SystemConfigKind::DNSProxy)), QString());
        QTRY_COMPARE_WITH_TIMEOUT(daemonSpy.size(), 5, 10000);
        QCOMPARE(kindsIn(daemonSpy).last(), SystemConfigKind::DNSProxy);
        QVERIFY(!QCoro::waitFor(daemon.load(SystemConfigKind::DNSProxy)).configuration);
        // Removing what is not there is no error and no change.
        QCOMPARE(QCoro::waitFor(app.remove(SystemConfigKind::DNSProxy)), QString());
        // Three DNSProxy saves and one removal make 4; the second removal, of a file already gone,
        // adds nothing.
        QCOMPARE(kindsIn(appSpy).count(SystemConfigKind::DNSProxy), 4);
        QCOMPARE(kindsIn(daemonSpy), (QList{SystemConfigKind::DNSProxy, SystemConfigKind::ContentFilter,
                                            SystemConfigKind::DNSProxy, SystemConfigKind::DNSProxy,
                                            SystemConfigKind::DNSProxy}));
    }

    // A daemon may start before the app has made the folder.
    void daemonWatchesAFolderThatDoesNotExistYet()
    {
        QTemporaryDir home;
        const QString folder = SystemConfigStore::directoryForHome(home.path());
        SystemConfigStore daemon(folder);
        QSignalSpy spy(&daemon, &SystemConfigStore::changed);
        // The store is made before its folder exists, so it must notice the folder appearing and
        // then the files inside it.
        QVERIFY(!QFileInfo::exists(folder));

        SystemConfigStore app(folder);
        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::DNSProxy, dnsProxy(true))), QString());
        QTRY_VERIFY_WITH_TIMEOUT(kindsIn(spy).contains(SystemConfigKind::DNSProxy), 10000);
        QVERIFY(QCoro::waitFor(daemon.load(SystemConfigKind::DNSProxy)).configuration->enabled);

        // And it keeps following once the folder exists.
        const qsizetype before = spy.size();
        QCOMPARE(QCoro::waitFor(app.save(SystemConfigKind::DNSProxy, dnsProxy(false))), QString());
        // Compared with the count taken before this save, since the creation of the folder may
        // itself have brought more than one signal.
        QTRY_VERIFY_WITH_TIMEOUT(spy.size() > before, 10000);
    }

    void unreadableFilesGiveAnError_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not json") << QByteArray("{\"enabled\": tru") << QStringLiteral("not valid JSON");
        QTest::newRow("array") << QByteArray("[true]") << QStringLiteral("not a JSON object");
        QTest::newRow("mistyped flag") << QByteArray("{\"enabled\": \"yes\"}") << QStringLiteral("\"enabled\" is not a boolean");
        QTest::newRow("mistyped text") << QByteArray("{\"serverAddress\": 1}") << QStringLiteral("\"serverAddress\" is not a string");
        // One byte past the limit; spaces alone would also be invalid JSON, so this row shows that
        // the size is reported rather than a parse error.
        QTest::newRow("too large") << QByteArray(SystemConfigStore::maxFileSize + 1, ' ') << QStringLiteral("larger than");
    }
    void unreadableFilesGiveAnError()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        SystemConfigStore store(dir.path());
        writeFile(store.filePath(SystemConfigKind::ContentFilter), content);
        const auto result = QCoro::waitFor(store.load(SystemConfigKind::ContentFilter));
        QVERIFY(!result.configuration);
        QVERIFY2(result.error.contains(reason), qPrintable(result.error));
        // Whatever the reason, the message names the ContentFilter file, so a user can find what
        // to repair.
        QVERIFY(result.error.contains(QStringLiteral("contentfilter.json")));
    }

    // A privileged daemon reads the user's folder: links are not followed.
    void refusesLinksAndOtherFileTypes()
    {
        QTemporaryDir dir;
        SystemConfigStore store(dir.path());
        writeFile(dir.filePath(QStringLiteral("elsewhere.json")), SystemConfigStore::encode(dnsProxy(true)));
        // The link's target holds a valid encoding, so only the link itself can be why the load is
        // refused.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere.json")), store.filePath(SystemConfigKind::DNSProxy)));
        auto linked = QCoro::waitFor(store.load(SystemConfigKind::DNSProxy));
        QVERIFY(!linked.configuration);
        QVERIFY2(linked.error.contains(QStringLiteral("symbolic link")), qPrintable(linked.error));

        // A directory where the ContentFilter file belongs: both loading and saving, even of a
        // default configuration, report an error.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("contentfilter.json")));
        QVERIFY(!QCoro::waitFor(store.load(SystemConfigKind::ContentFilter)).error.isEmpty());
        QVERIFY(!QCoro::waitFor(store.save(SystemConfigKind::ContentFilter, {})).isEmpty());
    }

    // A root daemon reads a user's configurations as that user's: a link anywhere on the way
    // (the folder, or a hard link to a file of root's) or another user's folder is refused, as
    // for the user's shared settings.
    void aUsersStoreReadsOnlyThatUsersFiles()
    {
        if (::geteuid() != 0)
            QSKIP("changing owners needs root");
        const uint user = 65534;
        QTemporaryDir dir;
        // `lchown` changes the path itself and never a link's target; owner and group both become
        // `uid`.
        const auto chown = [](const QString& path, uint uid) { return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0; };
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString folder = SystemConfigStore::directoryForHome(home);
        QVERIFY(QDir().mkpath(folder));
        SystemConfigStore app(folder);
        QCOMPARE(app.saveNow(SystemConfigKind::DNSProxy, dnsProxy(true)), QString());
        // Every step from home down to the file is handed to the user, so the first load succeeds;
        // each case after this breaks exactly one step.
        for (const QString& path : {home, home + QStringLiteral("/.config"), home + QStringLiteral("/.config/quelmo"), folder,
                                    app.filePath(SystemConfigKind::DNSProxy)})
            QVERIFY(chown(path, user));
        SystemConfigStore daemon(folder, user);
        // Built with the user's id, the store reads the folder as that user's and checks each step
        // against it.
        QCOMPARE(daemon.loadNow(SystemConfigKind::DNSProxy).configuration, dnsProxy(true));

        // A hard link in the user's folder to a file of root's.
        const QString rootsFile = dir.filePath(QStringLiteral("roots.json"));
        writeFile(rootsFile, SystemConfigStore::encode(dnsProxy(true)));
        // The hard link shares the inode of root's file, which stays owned by root and has two
        // names; the error speaks of other links.
        QVERIFY(::link(QFile::encodeName(rootsFile).constData(),
                       QFile::encodeName(daemon.filePath(SystemConfigKind::ContentFilter)).constData()) == 0);
        const auto hardLinked = daemon.loadNow(SystemConfigKind::ContentFilter);
        QVERIFY(!hardLinked.configuration);
        QVERIFY2(hardLinked.error.contains(QStringLiteral("other links")), qPrintable(hardLinked.error));

        // The user's configuration folder made a link to a folder of root's.
        const QString rootsFolder = dir.filePath(QStringLiteral("roots"));
        QVERIFY(QDir().mkpath(rootsFolder));
        writeFile(rootsFolder + QStringLiteral("/dnsproxy.json"), SystemConfigStore::encode(dnsProxy(true)));
        // The configuration folder becomes a symbolic link to a folder of root's holding a valid
        // `dnsproxy.json`, so only the link explains a refusal.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(QFile::link(rootsFolder, folder));
        const auto throughLink = SystemConfigStore(folder, user).loadNow(SystemConfigKind::DNSProxy);
        QVERIFY(!throughLink.configuration);
        QVERIFY2(throughLink.error.contains(QStringLiteral("link")), qPrintable(throughLink.error));

        // Another user's folder on the way.
        QVERIFY(QFile::remove(folder));
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(app.saveNow(SystemConfigKind::DNSProxy, dnsProxy(true)), QString());
        // Everything below is again the user's except home, now owned by uid 1, another user; that
        // one step is enough for an error.
        QVERIFY(chown(home, 1));
        QVERIFY(!SystemConfigStore(folder, user).loadNow(SystemConfigKind::DNSProxy).error.isEmpty());
    }

    void missingKeysTakeDefaultsAndRoundTrip()
    {
        // An unknown key (`future`) is ignored and absent keys take the default-constructed
        // values, so only `enabled` differs from a default configuration.
        const auto partial = SystemConfigStore::decode("{\"enabled\": true, \"future\": 3}");
        QVERIFY(partial.error.isEmpty());
        SystemConfiguration expected;
        expected.enabled = true;
        QCOMPARE(*partial.configuration, expected);

        SystemConfiguration full = dnsProxy(true);
        full.filterSockets = true;
        full.filterPackets = true;
        full.localizedDescription = QStringLiteral("Quelmo");
        // Every field set here survives `encode` followed by `decode` unchanged.
        QCOMPARE(*SystemConfigStore::decode(SystemConfigStore::encode(full)).configuration, full);
    }
};

QTEST_GUILESS_MAIN(TestSystemConfigStore)
#include "tst_systemconfigstore.moc"
