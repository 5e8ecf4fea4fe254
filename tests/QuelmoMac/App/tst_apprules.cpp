#include <AppSetupState.h>
#include <AppTypes.h>
#include <UserDefaults.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelmo;

TEST(SetupGate, FirstRuleThatHoldsWins)
{
    using S = AppSetupState;
    struct Case {
        SetupGateInputs inputs;
        S expected;
    };
    // intro seen, signed in, activated, proxy on, filter on, client id stored
    const Case cases[] = {
        {{false, false, false, false, false, false}, S::Intro},
        {{false, true, true, true, true, true}, S::Intro},     // the intro comes before a valid session
        {{true, false, true, true, true, true}, S::SignIn},
        {{true, true, false, true, true, true}, S::InstallExtension}, // a failed activation wins over enabled managers
        {{true, true, true, false, true, true}, S::SetupDNS},
        {{true, true, true, true, false, true}, S::SetupDNS},   // proxy on, filter off
        // Switched on while signed out: without a client id the proxy cannot serve.
        {{true, true, true, true, true, false}, S::SetupDNS},
        {{true, true, true, true, true, true}, S::Ready},
    };
    for (const Case& c : cases)
        EXPECT_EQ(setupState(c.inputs), c.expected);
}

TEST(SetupGate, ReportsOnlyRealStateChanges)
{
    SetupGate gate;
    int changes = 0;
    QObject::connect(&gate, &SetupGate::stateChanged, [&changes] { ++changes; });
    gate.setProxyEnabled(true); // still the intro
    EXPECT_EQ(changes, 0);
    gate.setHasSeenIntro(true);
    EXPECT_EQ(gate.state(), SetupGate::State::SignIn);
    EXPECT_EQ(changes, 1);
}

TEST(MacNavItem, TitlesAreExactRawValues)
{
    EXPECT_EQ(navItemTitle(MacNavItem::Filters), QStringLiteral("Filters"));
    EXPECT_EQ(navItemSymbol(MacNavItem::Blocklist), QStringLiteral("shield.slash"));
    EXPECT_EQ(navItemFromTitle(QStringLiteral("Partners")), MacNavItem::Partners);
    EXPECT_FALSE(navItemFromTitle(QStringLiteral("home")).has_value());
    MacNav nav;
    ASSERT_EQ(nav.mainItems().size(), 4);
    EXPECT_EQ(nav.mainItems().at(3).toMap().value(QStringLiteral("symbol")).toString(),
              QStringLiteral("line.3.horizontal.decrease"));
    EXPECT_EQ(nav.bottomItems().at(0).toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Settings"));
}

TEST(AppearanceMode, OnlyExactRawValuesDecide)
{
    struct Case {
        const char* stored;
        bool systemIsDark;
        bool dark;
    };
    const Case cases[] = {
        {"light", true, false}, {"dark", false, true},   {"system", true, true}, {"system", false, false},
        {"Dark", false, false}, {"Dark", true, true},    {"", true, true},       {"sepia", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefersDark(QString::fromLatin1(c.stored), c.systemIsDark), c.dark) << c.stored;
}

TEST(Wordmark, NamesTheSiteOrTheProductForALocalHost)
{
    struct Case {
        const char* webURL;
        const char* wordmark;
    };
    const Case cases[] = {
        {"https://quelmo.app", "quelmo.app"},
        {"https://www.example.org:8443/path", "www.example.org"},
        {"http://localhosting.net", "localhosting.net"},
        {"http://127.0.0.1:40123", "quelmo"},
        {"http://[::1]:40123", "quelmo"},
        {"http://192.168.1.20", "quelmo"},
        {"http://localhost:8080", "quelmo"},
        {"http://LocalHost", "quelmo"},
        {"http://web.localhost", "quelmo"},
        {"", "quelmo"},
        {"not a url", "quelmo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wordmarkFor(QString::fromLatin1(c.webURL)), QString::fromLatin1(c.wordmark)) << c.webURL;
}

TEST(UserPreferences, FollowTheStoreAndDefaultToSystem)
{
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("quelmo.conf")));
    UserPreferences preferences(defaults);
    EXPECT_FALSE(preferences.hasSeenIntro());
    EXPECT_EQ(preferences.macAppearance(), QStringLiteral("system"));
    int appearanceChanges = 0;
    QObject::connect(&preferences, &UserPreferences::macAppearanceChanged, [&] { ++appearanceChanges; });
    defaults.setValue(QStringLiteral("macAppearance"), QStringLiteral("dark")); // written elsewhere
    EXPECT_EQ(appearanceChanges, 1);
    EXPECT_EQ(preferences.macAppearance(), QStringLiteral("dark"));
    preferences.setHasSeenIntro(true);
    UserDefaults reread(dir.filePath(QStringLiteral("quelmo.conf")));
    EXPECT_TRUE(UserPreferences(reread).hasSeenIntro());
    EXPECT_EQ(preferences.appearanceModes(), (QStringList{"system", "light", "dark"}));
}
