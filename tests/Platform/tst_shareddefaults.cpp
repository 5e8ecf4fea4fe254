#include <FileGuard.h>
#include <SharedDefaults.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quelmo;

TEST(SharedDefaults, AbsentStoreReadsNothingAndDropsWrites)
{
    SharedDefaults absent;
    EXPECT_FALSE(absent.isAvailable());
    absent.setString(QStringLiteral("apns_token"), QStringLiteral("ab12"));
    EXPECT_FALSE(absent.string(QStringLiteral("apns_token")).has_value());
    EXPECT_FALSE(absent.string(QStringLiteral("user_id")).has_value());
}

TEST(SharedDefaults, WritesReadBackAcrossInstancesAndRemove)
{
    QTemporaryDir dir;
    const QString path = SharedDefaults::pathInHome(dir.path());
    SharedDefaults app(path);
    EXPECT_FALSE(app.string(QStringLiteral("device_id")).has_value());
    app.setString(QStringLiteral("device_id"), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    app.setString(QStringLiteral("agh_client_id"), QStringLiteral("mac-1"));

    SharedDefaults daemon(path);
    EXPECT_EQ(daemon.string(QStringLiteral("device_id")), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(readPropertyListString(path, QStringLiteral("agh_client_id")), QStringLiteral("mac-1"));

    app.remove(QStringLiteral("device_id"));
    EXPECT_FALSE(daemon.string(QStringLiteral("device_id")).has_value());
    EXPECT_EQ(daemon.string(QStringLiteral("agh_client_id")), QStringLiteral("mac-1"));
}

TEST(SharedDefaults, GuardedReadRefusesLinksOtherFilesAndLargeFiles)
{
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real.plist"));
    SharedDefaults(real).setString(QStringLiteral("agh_client_id"), QStringLiteral("x"));
    ASSERT_EQ(readPropertyListString(real, QStringLiteral("agh_client_id")), QStringLiteral("x"));

    const QString link = dir.filePath(QStringLiteral("link.plist"));
    ASSERT_TRUE(QFile::link(real, link));
    EXPECT_FALSE(readPropertyListString(link, QStringLiteral("agh_client_id")).has_value());

    EXPECT_FALSE(readPropertyListString(dir.path(), QStringLiteral("agh_client_id")).has_value());

    const QString big = dir.filePath(QStringLiteral("big.plist"));
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(SharedDefaults::maxFileSize + 1, ' '));
    f.close();
    EXPECT_FALSE(readPropertyListString(big, QStringLiteral("agh_client_id")).has_value());

    const QString garbage = dir.filePath(QStringLiteral("garbage.plist"));
    QFile g(garbage);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write("not a property list");
    g.close();
    EXPECT_FALSE(readPropertyListString(garbage, QStringLiteral("agh_client_id")).has_value());
}

TEST(SharedDefaults, FileIsReadableByItsOwnerOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.plist"));
    SharedDefaults(path).setString(QStringLiteral("agh_client_id"), QStringLiteral("mac-1"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharedDefaults, ReadingAsAnotherUserNeedsThatUsersFileAndFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    const uint user = 65534;
    const uint other = 65533;
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("home/.config/quelmo"));
    const QString path = folder + QStringLiteral("/group.com.quelmo.shared.plist");
    SharedDefaults(path).setString(QStringLiteral("agh_client_id"), QStringLiteral("mac-1"));
    const auto chown = [](const QString& p, uint uid) { return ::chown(QFile::encodeName(p).constData(), uid, uid) == 0; };
    const auto read = [&](uint owner) { return readPropertyListString(path, QStringLiteral("agh_client_id"), owner); };

    ASSERT_TRUE(chown(path, user));
    EXPECT_EQ(read(user), QStringLiteral("mac-1")); // the user's file in root's folders
    EXPECT_FALSE(read(other).has_value());           // someone else's file
    ASSERT_TRUE(chown(dir.filePath(QStringLiteral("home")), other));
    EXPECT_FALSE(read(user).has_value());            // in someone else's folder
    ASSERT_TRUE(chown(dir.filePath(QStringLiteral("home")), user));
    EXPECT_EQ(readPropertyListStrings(path, user), (QMap<QString, QString>{{QStringLiteral("agh_client_id"), QStringLiteral("mac-1")}}));

    // A link anywhere on the path, even to the user's own folder.
    const QString linked = dir.filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("home")), linked));
    EXPECT_FALSE(readPropertyListString(linked + QStringLiteral("/.config/quelmo/group.com.quelmo.shared.plist"),
                                        QStringLiteral("agh_client_id"), user)
                     .has_value());
    const GuardedRead missing = readGuardedFile(folder + QStringLiteral("/none.plist"), 1024, user);
    EXPECT_TRUE(missing.missing);
    const GuardedRead throughLink = readGuardedFile(linked + QStringLiteral("/.config/quelmo/group.com.quelmo.shared.plist"), 1024, user);
    EXPECT_FALSE(throughLink.missing);
    EXPECT_FALSE(throughLink.error.isEmpty());
}
