#include <SharedDefaults.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
