// Partnership records, names and initials, the invite code's form, the device order, the
// summary rule and the notification preferences record with its write rule.
#include "Printers.h"

#include <Models/DeviceOrdering.h>
#include <Models/InviteCode.h>
#include <Models/NotificationPreferences.h>
#include <Models/PartnerSummary.h>
#include <Models/Partnership.h>
#include <Models/PersonName.h>

#include <QSet>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

const QUuid idA = QUuid::fromString(QStringLiteral("0A0A0A0A-0000-4000-8000-00000000000A"));
const QUuid idB = QUuid::fromString(QStringLiteral("0B0B0B0B-0000-4000-8000-00000000000B"));

Json partnershipRow()
{
    return Json::parse(R"({"id":"11111111-2222-4333-8444-555555555555","protected_id":"0a0a0a0a-0000-4000-8000-00000000000a",)"
                       R"("partner_id":"0B0B0B0B-0000-4000-8000-00000000000B","status":"active",)"
                       R"("created_at":"2025-03-01T09:30:00.250Z"})");
}

QDateTime at(const char* text)
{
    return *parseTimestamp(QString::fromLatin1(text));
}

Device device(QUuid user, bool connected, std::optional<QDateTime> lastSeen, const char* name)
{
    Device d;
    d.id = QUuid::createUuid();
    d.userId = user;
    d.tunnelConnected = connected;
    d.lastSeen = lastSeen;
    d.deviceName = QString::fromLatin1(name);
    return d;
}

QStringList names(const QList<Device>& devices)
{
    QStringList out;
    for (const Device& d : devices)
        out << d.deviceName.value_or(QString());
    return out;
}

QuelmoAlert alert(const char* type, const char* createdAt, std::optional<QUuid> user = idA)
{
    QuelmoAlert a;
    a.id = QUuid::createUuid();
    a.userId = user;
    a.alertType = QString::fromLatin1(type);
    a.createdAt = at(createdAt);
    return a;
}

} // namespace

TEST(Partnership, DecodesAndEncodesInDeclarationOrder)
{
    const Partnership p = Partnership::decode(partnershipRow());
    EXPECT_EQ(p.protectedId, idA);
    EXPECT_EQ(p.partnerId, idB);
    EXPECT_TRUE(p.isActive());
    EXPECT_EQ(p.encode().dump(),
              R"({"id":"11111111-2222-4333-8444-555555555555","protected_id":"0A0A0A0A-0000-4000-8000-00000000000A",)"
              R"("partner_id":"0B0B0B0B-0000-4000-8000-00000000000B","status":"active",)"
              R"("created_at":"2025-03-01T09:30:00.250Z"})");
}

TEST(Partnership, PartnerIsOptionalOtherFieldsAreRequired)
{
    for (const Json& partner : {Json(nullptr), Json(Json::value_t::discarded)}) {
        Json row = partnershipRow();
        if (partner.is_discarded())
            row.erase("partner_id");
        else
            row["partner_id"] = partner;
        const Partnership p = Partnership::decode(row);
        EXPECT_FALSE(p.partnerId);
        EXPECT_EQ(p.encode().dump().find("partner_id"), std::string::npos);
    }
    for (const char* key : {"id", "protected_id", "status", "created_at"}) {
        Json row = partnershipRow();
        row.erase(key);
        EXPECT_THROW(decodeList<Partnership>(Json::array({partnershipRow(), row})), DecodeError) << key;
    }
    Json pending = partnershipRow();
    pending["status"] = "pending";
    EXPECT_FALSE(Partnership::decode(pending).isActive());
}

TEST(PartnershipDisplay, EqualAndHashedByPartnershipIdAlone)
{
    PartnershipDisplay a{Partnership::decode(partnershipRow()), {}, PartnershipDisplay::Role::Partner};
    a.otherUser.displayName = QStringLiteral("Ann");
    PartnershipDisplay b = a;
    b.otherUser.displayName = QStringLiteral("Bea");
    b.currentUserRole = PartnershipDisplay::Role::Protected;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(QSet<PartnershipDisplay>({a, b}).size(), 1);

    PartnershipDisplay other = a;
    other.partnership.id = QUuid::createUuid();
    EXPECT_FALSE(a == other);
}

TEST(PersonName, InitialsTable)
{
    struct Case {
        const char16_t* name;
        const char16_t* initials;
    };
    for (const Case& c : {
             Case{u"alice smith", u"AS"},
             Case{u"anna  maria  lopez", u"AM"},   // double blanks make no empty piece
             Case{u"alice", u"AL"},
             Case{u"a", u"A"},
             Case{u" alice", u" A"},               // one piece: the first two characters, blank included
             Case{u"", u""},
             Case{u"anna\tlopez", u"AN"},          // only U+0020 separates
             Case{u"e\u0301mile zola", u"E\u0301Z"}, // a letter with its combining mark is one character
             Case{u"\U0001F600\U0001F601 x", u"\U0001F600X"},
             Case{u"\u00DFtefan", u"SST"},          // an upper case longer than its letter
         }) {
        EXPECT_EQ(personInitials(QString::fromUtf16(c.name)), QString::fromUtf16(c.initials))
            << QString::fromUtf16(c.name).toStdString();
    }
}

TEST(PersonName, NamesFallBackToEmailThenPartner)
{
    PartnershipDisplay display;
    EXPECT_EQ(display.partnerName(), QStringLiteral("Partner"));
    EXPECT_EQ(display.partnerInitials(), QStringLiteral("PA"));
    display.otherUser.email = QStringLiteral("bob@example.com");
    EXPECT_EQ(display.partnerInitials(), QStringLiteral("BO"));
    display.otherUser.displayName = QString(""); // present but empty: the e-mail is not consulted
    EXPECT_EQ(display.partnerName(), QString());
    EXPECT_EQ(display.partnerInitials(), QString());

    EXPECT_EQ(shortName(u"Anna Maria"), QStringLiteral("Anna"));
    EXPECT_EQ(shortName(u"Anna"), QStringLiteral("Anna"));
    EXPECT_EQ(shortName(u" Anna"), QString());
}

TEST(InviteCode, NormalisedThenCheckedForForm)
{
    struct Case {
        const char16_t* typed;
        const char16_t* normalised;
        bool wellFormed;
    };
    for (const Case& c : {
             Case{u"abc234", u"ABC234", true},
             Case{u"  hjk789\t", u"HJK789", true},
             Case{u"\u00A0ZZZ222\u2003", u"ZZZ222", true},  // Unicode space separators are trimmed
             Case{u"ABC234\n", u"ABC234\n", false},          // line breaks stay
             Case{u"ABC23", u"ABC23", false},
             Case{u"ABC2345", u"ABC2345", false},
             Case{u"ABCD10", u"ABCD10", false},              // 1 and 0 are never issued
             Case{u"IOABCD", u"IOABCD", false},              // nor I and O
             Case{u"AB C23", u"AB C23", false},
             Case{u"\u00E9BC234", u"\u00C9BC234", false},
             Case{u"", u"", false},
         }) {
        const QString normalised = normalizeInviteCode(QString::fromUtf16(c.typed));
        EXPECT_EQ(normalised, QString::fromUtf16(c.normalised));
        EXPECT_EQ(isWellFormedInviteCode(normalised), c.wellFormed) << normalised.toStdString();
    }
}

TEST(DeviceOrdering, ConnectionBeatsRecencyAndTiesKeepTheirOrder)
{
    const QDateTime tenOClock = at("2025-03-01T10:00:00Z");
    const QList<Device> input = {
        device(idA, false, tenOClock.addSecs(3500), "off, a minute ago"),
        device(idA, true, tenOClock.addDays(-7), "on, a week ago"),
        device(idA, true, std::nullopt, "on, never"),
        device(idA, true, tenOClock.addSecs(3600), "on, 11:00"),
        device(idA, true, tenOClock, "on, 10:00"),
        device(idA, false, std::nullopt, "off, never 1"),
        device(idA, false, std::nullopt, "off, never 2"),
        device(idA, true, tenOClock, "on, 10:00 again"),
    };
    const QStringList expected = {"on, 11:00", "on, 10:00", "on, 10:00 again", "on, a week ago", "on, never",
                                  "off, a minute ago", "off, never 1", "off, never 2"};
    EXPECT_EQ(names(sortDevicesByRecency(input)), expected);
    EXPECT_EQ(names(sortDevicesByRecency(sortDevicesByRecency(input))), expected);
    EXPECT_EQ(mostRecentDevice(input)->deviceName, QStringLiteral("on, 11:00"));
    EXPECT_FALSE(mostRecentDevice({}));
}

TEST(DeviceOrdering, GroupsByLowerCaseUserKeyInInputOrder)
{
    const auto groups = devicesByUser({device(idA, true, {}, "a1"), device(idB, true, {}, "b1"), device(idA, false, {}, "a2")});
    EXPECT_EQ(groups.size(), 2);
    EXPECT_EQ(names(groups.value(userKey(idA))), (QStringList{"a1", "a2"}));
    EXPECT_EQ(userKey(idA), QStringLiteral("0a0a0a0a-0000-4000-8000-00000000000a"));
    EXPECT_FALSE(groups.contains(uuidText(idA)));
    EXPECT_TRUE(devicesByUser({}).isEmpty());

    const auto alerts = alertsByUser({alert("x", "2025-03-01T10:00:00Z", std::nullopt), alert("y", "2025-03-01T09:00:00Z"),
                                      alert("z", "2025-03-01T08:00:00Z", std::nullopt)});
    EXPECT_EQ(alerts.value(QString()).size(), 2);
    EXPECT_EQ(alerts.value(QString()).at(1).alertType, QStringLiteral("z"));
    EXPECT_EQ(alerts.value(userKey(idA)).size(), 1);
}

TEST(PartnerSummary, RuleTable)
{
    const QDateTime seen = at("2025-03-01T10:00:00Z");
    const Device on = device(idA, true, seen, "on");
    const Device off = device(idA, false, seen, "off");
    const QuelmoAlert enabled = alert("tunnel_enabled", "2025-03-01T08:00:00Z");
    const QuelmoAlert disabled = alert("tunnel_disabled", "2025-03-01T09:00:00Z");
    const QuelmoAlert other = alert("domain_blocked", "2025-03-01T09:30:00Z");
    struct Case {
        const char* what;
        std::optional<Device> deciding;
        QList<QuelmoAlert> alerts;
        bool isProtected;
        std::optional<QDateTime> since;
    };
    for (const Case& c : {
             Case{"no device", std::nullopt, {enabled}, false, std::nullopt},
             Case{"protected, newest tunnel alert enabled", on, {other, enabled, disabled}, true, enabled.createdAt},
             Case{"protected, newest tunnel alert disabled", on, {disabled, enabled}, true, std::nullopt},
             Case{"protected, no alerts", on, {}, true, std::nullopt},
             Case{"not protected whatever the alerts", off, {enabled}, false, std::nullopt},
         }) {
        const PartnerSummary s = partnerSummary(c.deciding, c.alerts, 3, 2);
        EXPECT_EQ(s.isProtected, c.isProtected) << c.what;
        EXPECT_EQ(s.protectionSince, c.since) << c.what;
        EXPECT_EQ(s.lastSeen, c.deciding ? std::optional(seen) : std::nullopt) << c.what;
        EXPECT_EQ(s.activeRuleCount, 3);
        EXPECT_EQ(s.activeServiceCount, 2);
    }
    Device notifying = on;
    notifying.notificationsEnabled = true;
    EXPECT_TRUE(partnerSummary(notifying, {}, 0, 0).notificationsEnabled);
    EXPECT_FALSE(partnerSummary(std::nullopt, {}, 0, 0).notificationsEnabled);
}

TEST(NotificationPreferences, AbsentOrNullSwitchesReadAsTrue)
{
    const NotificationPreferences bare = NotificationPreferences::decode(
        Json::parse(R"({"user_id":"u1","protection_alerts":null,"share_blocklist_changes":false})"));
    EXPECT_FALSE(bare.id);
    EXPECT_EQ(bare.userId, QStringLiteral("u1"));
    EXPECT_TRUE(bare.protectionAlerts && bare.blocklistChanges && bare.shareProtectionAlerts);
    EXPECT_FALSE(bare.shareBlocklistChanges);
    EXPECT_EQ(bare.encode().dump(), R"({"user_id":"u1","protection_alerts":true,"blocklist_changes":true,)"
                                    R"("share_protection_alerts":true,"share_blocklist_changes":false})");

    EXPECT_THROW(NotificationPreferences::decode(Json::parse(R"({"protection_alerts":true})")), DecodeError);
    EXPECT_THROW(NotificationPreferences::decode(Json::parse(R"({"user_id":"u1","blocklist_changes":"no"})")), DecodeError);
    const auto withId = NotificationPreferences::decode(
        Json::parse(R"({"id":"11111111-2222-4333-8444-555555555555","user_id":"u1"})"));
    EXPECT_EQ(withId.encode().dump().rfind(R"({"id":"11111111-2222-4333-8444-555555555555","user_id":"u1",)", 0), 0u);
}

TEST(NotificationPreferences, WriteRuleCarriesTheOtherPairOver)
{
    NotificationPreferences stored;
    stored.userId = QStringLiteral("u1");
    stored.protectionAlerts = false;
    stored.shareProtectionAlerts = false;
    struct Case {
        const char* what;
        std::optional<NotificationPreferences> stored;
        PreferencePair owned;
        PrefsUpsert expected;
    };
    const QString user = QStringLiteral("U1");
    for (const Case& c : {
             Case{"sharing over a row", stored, PreferencePair::Sharing, {user, false, true, true, false}},
             Case{"sharing without a row", std::nullopt, PreferencePair::Sharing, {user, true, true, true, false}},
             Case{"settings over a row", stored, PreferencePair::Notifications, {user, true, false, false, true}},
             Case{"settings without a row", std::nullopt, PreferencePair::Notifications, {user, true, false, true, true}},
         }) {
        // The owned pair is set to (true, false) every time.
        EXPECT_EQ(preferencesUpsert(user, c.stored, c.owned, true, false), c.expected) << c.what;
    }
    EXPECT_EQ(PrefsUpsert({user, false, true, true, false}).encode().dump(),
              R"({"user_id":"U1","protection_alerts":false,"blocklist_changes":true,)"
              R"("share_protection_alerts":true,"share_blocklist_changes":false})");
}
