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

TEST(RequiredDomains, ReachableHostsAddTheBackendAndTheResolver)
{
    const QStringList hosts = reachableHosts();
    ASSERT_EQ(hosts.size(), 12);
    EXPECT_EQ(hosts.mid(10), (QStringList{QStringLiteral("project.backend-host.test"), QStringLiteral("dns.filter.example")}));
}

// A rule blocks its name and everything below it: it is refused when a needed host is the name
// or lies below it, whatever the depth; a sibling or a child of a needed host is no threat.
TEST(RequiredDomains, ARuleMustNotReachANeededHost)
{
    struct Case {
        const char* domain;
        const char* cutOff; // empty: none
    };
    const Case cases[] = {
        {"quelmo.test", "quelmo.test"},
        {"signin.test", "accounts.signin.test"},  // parent of a required domain
        {"cdn.test", "push-notify.cdn.test"},
        {"notify.test", "push.notify.test"},
        {"backend-host.test", "backend-host.test"},
        {"project.backend-host.test", "project.backend-host.test"},
        {"filter.example", "dns.filter.example"},  // parent of the resolver's host
        {"dns.filter.example", "dns.filter.example"},
        {"DNS.Filter.Example", "dns.filter.example"},
        {"test", "quelmo.test"},                   // a single label above them all
        {"example", "dns.filter.example"},
        {"www.quelmo.test", ""},                   // below a required domain: the other check's
        {"x.dns.filter.example", ""},              // below the resolver's host: it stays reachable
        {"other.example", ""},
        {"ilter.example", ""},                     // the same letters, another label
        {"s.test", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const auto cutOff = requiredHostBelow(QString::fromUtf8(c.domain));
        EXPECT_EQ(cutOff.value_or(QString()).toStdString(), std::string(c.cutOff)) << c.domain;
    }
}
