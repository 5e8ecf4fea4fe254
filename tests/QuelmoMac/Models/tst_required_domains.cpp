#include "Printers.h"

#include <Models/RequiredDomains.h>

#include <gtest/gtest.h>

using namespace quelmo;

// Runs with QUELMO_CONFIG naming required-domains.conf, so the list comes from the settings.
TEST(RequiredDomains, ComeFromTheSettings)
{
    ASSERT_EQ(requiredDomains().size(), 10);
    EXPECT_EQ(requiredDomains().first(), QStringLiteral("quelmo.test"));
    EXPECT_EQ(requiredDomains().last(), QStringLiteral("purchases.test"));
}

TEST(RequiredDomains, TheDomainsAndEveryNameBelowThemAreRequired)
{
    struct Case {
        const char* domain;
        bool required;
    };
    const Case cases[] = {
        {"quelmo.test", true},
        {"QuElMo.TEST", true},
        {"www.quelmo.test", true},
        {"a.b.c.push.notify.test", true},
        {"CDN.Push-Notify.cdn.test", true},
        {"purchases.test", true},
        {"notquelmo.test", false},          // a longer label ending in the same letters
        {"xpurchases.test", false},
        {"notify.test", false},             // parent of a three-label entry
        {"cdn.test", false},
        {"quelmo.test.", false},            // trailing dot
        {" quelmo.test", false},            // blanks
        {"quelmo.test ", false},
        {"https://quelmo.test", false},     // scheme
        {"quelmo.test/path", false},
        {"quelmo.test:443", false},
        {".quelmo.test", true},             // taken as given: an empty label below the entry
        {"", false},
        {"test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isRequiredDomain(QString::fromUtf8(c.domain)), c.required) << '"' << c.domain << '"';
}
