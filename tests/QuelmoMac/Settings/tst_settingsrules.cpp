// The text rules of the settings screen: device platform labels, last-seen texts and initials.
#include <Settings/SettingsRules.h>

#include <gtest/gtest.h>

using namespace quelmo;

// Only the exact lowercase names are mapped. A differently cased "iOS" and any unknown name come
// back as given, an empty string stays empty, and no platform at all reads "Unknown".
TEST(PlatformLabel, NamesTheKnownPlatformsAndKeepsOthers)
{
    const struct {
        std::optional<QString> platform;
        const char* label;
    } cases[] = {
        {QStringLiteral("ios"), "iPhone"},     {QStringLiteral("macos"), "Computer"},
        {std::nullopt, "Unknown"},             {QStringLiteral("iOS"), "iOS"},
        {QStringLiteral("android"), "android"}, {QString(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platformLabel(c.platform), QString::fromUtf8(c.label)) << c.label;
}

// Times are cut down to whole units. 119.9 seconds is still under two minutes, so it reads "Just
// now", and 150 seconds reads "2m ago". A time later than now (-3600) also reads "Just now".
TEST(LastSeenText, CountsWholeUnitsBackFromNow)
{
    const QDateTime now(QDate(2026, 3, 18), QTime(12, 0), Qt::UTC);
    const struct {
        double secondsAgo;
        const char* text;
    } cases[] = {
        {0, "Just now"},      {119.9, "Just now"}, {-3600, "Just now"}, {120, "2m ago"},   {150, "2m ago"},
        {3599, "59m ago"},    {3600, "1h ago"},    {86399, "23h ago"},  {86400, "1d ago"}, {86400 * 40 + 5, "40d ago"},
    };
    // The seconds become milliseconds before the cast, so 119.9 stays 119900 ms and is not rounded
    // up to two minutes.
    for (const auto& c : cases)
        EXPECT_EQ(lastSeenText(now.addMSecs(qint64(-c.secondsAgo * 1000)), now), QString::fromUtf8(c.text)) << c.secondsAgo;
    EXPECT_EQ(lastSeenText(std::nullopt, now), QStringLiteral("Offline"));
}

// With two or more words, the first letters of the first two are uppercased and runs of spaces are
// skipped. With one word, its first two characters are taken, so a single leading space is kept,
// as in " A".
TEST(Initials, TakeTwoWordsOrTheFirstTwoCharacters)
{
    const struct {
        const char* name;
        const char* initials;
    } cases[] = {
        {"", ""},
        {"alpha beta", "AB"},
        {"  alpha   gamma beta", "AG"},
        {"alpha", "AL"},
        {"a", "A"},
        {" alpha", " A"},
        {"\xC3\xA9mile zola", "\xC3\x89Z"},              // accented first letters
        {"e\xCC\x81mile", "E\xCC\x81M"},                  // a combining accent stays with its letter
        {"\xF0\x9F\x99\x82 smile", "\xF0\x9F\x99\x82S"},  // an emoji is one character
    };
    for (const auto& c : cases)
        EXPECT_EQ(initials(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials)) << c.name;
}
