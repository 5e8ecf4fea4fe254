#include <UserDefaults.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelmo;

TEST(UserDefaults, ChangesSignalOnceAndPersist)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quelmo.conf"));
    QStringList changed;
    {
        UserDefaults defaults(path);
        QObject::connect(&defaults, &UserDefaults::valueChanged, [&](const QString& key) { changed << key; });
        EXPECT_EQ(defaults.string(QStringLiteral("macAppearance"), QStringLiteral("system")), QStringLiteral("system"));
        defaults.setValue(QStringLiteral("macAppearance"), QStringLiteral("dark"));
        defaults.setValue(QStringLiteral("macAppearance"), QStringLiteral("dark"));
        defaults.setValue(QStringLiteral("hasSeenIntro"), true);
    }
    EXPECT_EQ(changed, (QStringList{QStringLiteral("macAppearance"), QStringLiteral("hasSeenIntro")}));
    UserDefaults reopened(path);
    EXPECT_EQ(reopened.string(QStringLiteral("macAppearance")), QStringLiteral("dark"));
    EXPECT_TRUE(reopened.boolean(QStringLiteral("hasSeenIntro")));
}
