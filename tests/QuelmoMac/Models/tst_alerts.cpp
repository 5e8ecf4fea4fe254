#include "Printers.h"

#include <Models/Alerts.h>
#include <Models/AppUser.h>
#include <Models/Feed.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

// Every key present, in declaration order, as the encoder writes it.
constexpr const char* fullAlert =
    R"({"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10","user_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B",)"
    R"("device_id":"D0E1F2A3-B4C5-4D6E-8F70-8192A3B4C5D6","alert_type":"domain_blocked","severity":"info",)"
    R"("stop_reason":"user_initiated","message":"Blocked example.com","acknowledged":false,)"
    R"("created_at":"2025-03-01T09:30:00.250Z","domain":"example.com","favicon_url":"https://example.com/icon.png",)"
    R"("service_id":"reddit","service_name":"Reddit"})";

Json alertRow()
{
    return Json::parse(fullAlert);
}

Json without(Json row, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        row.erase(key);
    return row;
}

} // namespace

TEST(QuelmoAlert, RoundTripsByteForByteInDeclarationOrder)
{
    EXPECT_EQ(QuelmoAlert::decode(alertRow()).encode().dump(), fullAlert);
}

TEST(QuelmoAlert, LowerCaseIdsReadAndAreWrittenUpperCase)
{
    Json row = alertRow();
    row["id"] = "5a2d6c3e-0b1f-4e4b-9c51-7a8f2d3e4b10";
    row["device_id"] = "d0e1f2a3-b4c5-4d6e-8f70-8192a3b4c5d6";
    const QuelmoAlert alert = QuelmoAlert::decode(row);
    EXPECT_EQ(alert, QuelmoAlert::decode(alertRow()));
    EXPECT_EQ(alert.encode().dump(), fullAlert);
}

TEST(QuelmoAlert, NullAndAbsentOptionalsReadAsNoneAndAreNotWritten)
{
    const auto optionals = {"user_id", "device_id", "stop_reason", "message", "domain", "favicon_url",
                            "service_id", "service_name"};
    Json nulls = alertRow();
    for (const char* key : optionals)
        nulls[key] = nullptr;
    const QuelmoAlert fromNulls = QuelmoAlert::decode(nulls);
    const QuelmoAlert fromAbsent = QuelmoAlert::decode(without(alertRow(), optionals));
    EXPECT_EQ(fromNulls, fromAbsent);
    EXPECT_FALSE(fromNulls.userId || fromNulls.deviceId || fromNulls.stopReason || fromNulls.message ||
                 fromNulls.domain || fromNulls.faviconUrl || fromNulls.serviceId || fromNulls.serviceName);
    EXPECT_EQ(fromNulls.encode().dump(),
              R"({"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10","alert_type":"domain_blocked","severity":"info",)"
              R"("acknowledged":false,"created_at":"2025-03-01T09:30:00.250Z"})");
}

TEST(QuelmoAlert, BadRowFailsNamingTheKeyAndFailsItsList)
{
    struct Case {
        const char* key;
        Json value; // null json with `remove` = drop the key
        bool remove;
    };
    const Case cases[] = {
        {"acknowledged", nullptr, true},
        {"acknowledged", nullptr, false},
        {"acknowledged", "true", false},
        {"id", "not-a-uuid", false},
        {"id", "{5a2d6c3e-0b1f-4e4b-9c51-7a8f2d3e4b10}", false},
        {"user_id", 42, false},                       // optional but mistyped
        {"alert_type", nullptr, false},
        {"created_at", "2025-03-01T09:30:00", false}, // no zone
        {"message", Json::array(), false},
    };
    for (const Case& c : cases) {
        Json bad = alertRow();
        if (c.remove)
            bad.erase(c.key);
        else
            bad[c.key] = c.value;
        try {
            QuelmoAlert::decode(bad);
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.path(), c.key);
        }
        EXPECT_THROW(decodeList<QuelmoAlert>(Json::array({alertRow(), bad, alertRow()})), DecodeError)
            << c.key << " = " << c.value.dump();
    }
    EXPECT_EQ(decodeList<QuelmoAlert>(Json::array({alertRow(), alertRow()})).size(), 2);
}

TEST(QuelmoAlert, UnknownVocabularyAndExtraColumnsAreCarriedOrIgnored)
{
    Json row = alertRow();
    row["alert_type"] = "something_new";
    row["severity"] = "emergency";
    row["extra_column"] = {{"nested", true}};
    const QuelmoAlert alert = QuelmoAlert::decode(row);
    EXPECT_EQ(alert.alertType, QStringLiteral("something_new"));
    EXPECT_EQ(alert.severity, QStringLiteral("emergency"));
}

TEST(QuelmoAlert, EqualityAndHashCoverEveryField)
{
    const QuelmoAlert a = QuelmoAlert::decode(alertRow());
    const QuelmoAlert b = QuelmoAlert::decode(alertRow());
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));

    // The same instant written in another zone is the same alert.
    Json shifted = alertRow();
    shifted["created_at"] = "2025-03-01T10:30:00.25+01:00";
    EXPECT_EQ(QuelmoAlert::decode(shifted), a);
    EXPECT_EQ(qHash(QuelmoAlert::decode(shifted)), qHash(a));

    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, Json>>{
             {"message", "Unblocked example.com"}, {"message", nullptr}, {"acknowledged", true},
             {"service_name", "reddit"}, {"created_at", "2025-03-01T09:30:00.251Z"}}) {
        Json other = alertRow();
        other[key] = value;
        EXPECT_NE(QuelmoAlert::decode(other), a) << key;
    }
}

TEST(AlertRecipient, PushTimeIsOptional)
{
    Json row = Json::parse(R"({"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","alert_id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10",)"
                           R"("partner_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","pushed_at":null})");
    EXPECT_FALSE(AlertRecipient::decode(row).pushedAt);
    row["pushed_at"] = "2025-03-01T09:31:00Z";
    EXPECT_EQ(timestampText(*AlertRecipient::decode(row).pushedAt), QStringLiteral("2025-03-01T09:31:00.000Z"));
    row.erase("partner_id");
    EXPECT_THROW(AlertRecipient::decode(row), DecodeError);
}

TEST(AlertNote, RecipientIsOptionalAndMessageIsRequired)
{
    Json row = Json::parse(R"({"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B11","alert_id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10",)"
                           R"("sender_id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","message":"Talk tonight?",)"
                           R"("created_at":"2025-03-01T09:30:00.000Z"})");
    const AlertNote note = AlertNote::decode(row);
    EXPECT_FALSE(note.recipientId);
    EXPECT_EQ(note.message, QStringLiteral("Talk tonight?"));
    EXPECT_EQ(note.encode().dump(), row.dump());
    row["message"] = nullptr;
    EXPECT_THROW(AlertNote::decode(row), DecodeError);
}

TEST(AppUser, ProfileFieldsAreOptionalAndIsGuestMustBeABoolean)
{
    const Json row = Json::parse(R"({"id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","auth_id":"9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a",)"
                                 R"("email":null,"display_name":null,"accountability_code":null,"avatar_id":null,)"
                                 R"("is_guest":true,"created_at":"2025-01-02T03:04:05Z","push_count":3})");
    const AppUser user = AppUser::decode(row);
    EXPECT_FALSE(user.email || user.displayName || user.accountabilityCode || user.avatarId);
    EXPECT_TRUE(user.isGuest);
    ASSERT_TRUE(user.authId);
    EXPECT_EQ(uuidText(*user.authId), QStringLiteral("9E8D7C6B-5A49-4382-9170-6F5E4D3C2B1A"));
    EXPECT_EQ(user.encode().dump(),
              R"({"id":"1B2C3D4E-5F60-4718-9A2B-3C4D5E6F7A8B","auth_id":"9E8D7C6B-5A49-4382-9170-6F5E4D3C2B1A",)"
              R"("is_guest":true,"created_at":"2025-01-02T03:04:05.000Z"})");

    Json textGuest = row;
    textGuest["is_guest"] = "true";
    EXPECT_THROW(AppUser::decode(textGuest), DecodeError);
    Json noGuest = row;
    noGuest.erase("is_guest");
    EXPECT_THROW(AppUser::decode(noGuest), DecodeError);

    // A partner's row comes as their profile, without the sign-in account.
    Json profile = row;
    profile.erase("auth_id");
    profile.erase("accountability_code");
    EXPECT_FALSE(AppUser::decode(profile).authId);
}

TEST(FeedRecords, IdentityAndEqualityRules)
{
    const QuelmoAlert alert = QuelmoAlert::decode(alertRow());
    QuelmoAlert otherAlert = alert;
    otherAlert.id = *parseUuid(u"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B99");

    const ActivityFeedItem none{alert, "You", std::nullopt, "Y", {}, 0, std::nullopt};
    ActivityFeedItem three = none;
    three.noteCount = 3;
    three.recipients = {RecipientInfo{"Sam", std::nullopt, "S", true}};
    EXPECT_EQ(none, three);
    EXPECT_EQ(qHash(none), qHash(three));
    ActivityFeedItem other = none;
    other.alert = otherAlert;
    EXPECT_NE(none, other);

    const RecipientInfo sent{"Sam", "fox", "S", true};
    RecipientInfo queued = sent;
    queued.pushed = false;
    EXPECT_NE(sent, queued);
    EXPECT_EQ(sent, (RecipientInfo{"Sam", "fox", "S", true}));
    EXPECT_EQ(qHash(sent), qHash(RecipientInfo{"Sam", "fox", "S", true}));

    const DeviceInfo unnamed{alert.id, std::nullopt, "macos"};
    const DeviceInfo emptyName{alert.id, QString(), "macos"};
    EXPECT_NE(unnamed, emptyName);
    EXPECT_EQ(emptyName, (DeviceInfo{alert.id, QString(), "macos"}));
}
