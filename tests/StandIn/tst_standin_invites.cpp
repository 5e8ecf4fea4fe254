// Adding a partner goes through the protected user's code: what a lookup by code shows, which
// partnership rows may be inserted or changed, and how repeated wrong codes are slowed down.
#include "StandInTestCase.h"

#include <Models/InviteCode.h>

using namespace quelmo::test;

class StandInInvitesTest : public StandInTestCase {
    Q_OBJECT

    QString codeOf(const User& user)
    {
        return s(m_client->get(QStringLiteral("/rest/v1/users?id=eq.") + user.id, user.accessToken).json()[0]["accountability_code"]);
    }
    Reply lookUp(const QString& code, const User& as)
    {
        return m_client->get(QStringLiteral("/rest/v1/users?accountability_code=eq.") + code, as.accessToken);
    }
    Reply insertPartnership(const User& as, const User& watched, const User& partner)
    {
        return m_client->post(QStringLiteral("/rest/v1/partnerships"),
                              {{"protected_id", str(watched.id)}, {"partner_id", str(partner.id)}, {"status", "active"}},
                              as.accessToken);
    }

private slots:
    void codesHaveTheIssuedForm()
    {
        for (int i = 0; i < 5; ++i) {
            const QString code = codeOf(m_client->signUp());
            QVERIFY2(quelmo::isWellFormedInviteCode(code), qPrintable(code));
        }
    }

    void aLookupByCodeShowsOnlyWhatTheInviteNeeds()
    {
        const User owner = m_client->signUp(QStringLiteral("Owner"));
        const User stranger = m_client->signUp();
        QCOMPARE(m_client->send("PATCH", QStringLiteral("/rest/v1/users?id=eq.") + owner.id,
                                "{\"email\":\"owner@example.com\",\"avatar_id\":\"fox\"}", {}, owner.accessToken).status,
                 204);
        const Reply found = lookUp(codeOf(owner), stranger);
        QCOMPARE(found.status, 200);
        QCOMPARE(found.json().size(), std::size_t(1));
        const Json row = found.json()[0];
        QCOMPARE(s(row["id"]), owner.id);
        QCOMPARE(s(row["display_name"]), QStringLiteral("Owner"));
        QCOMPARE(s(row["avatar_id"]), QStringLiteral("fox"));
        QVERIFY2(!row.contains("email") && !row.contains("auth_id"), row.dump().c_str());
        // Asking for the e-mail by name gives nothing either; the owner still sees it.
        QVERIFY(!m_client->get(QStringLiteral("/rest/v1/users?select=email&accountability_code=eq.") + codeOf(owner),
                               stranger.accessToken).json()[0].contains("email"));
        QCOMPARE(s(m_client->get(QStringLiteral("/rest/v1/users?id=eq.") + owner.id, owner.accessToken).json()[0]["email"]),
                 QStringLiteral("owner@example.com"));
    }

    void partnershipsAreMadeOnlyThroughTheCode()
    {
        const User owner = m_client->signUp();
        const User partner = m_client->signUp();
        const User other = m_client->signUp();

        // Without a lookup by code, a row id is not enough.
        const Reply blind = insertPartnership(partner, owner, partner);
        QCOMPARE(blind.status, 403);
        QCOMPARE(s(blind.json()["code"]), QStringLiteral("42501"));

        QCOMPARE(lookUp(codeOf(owner), partner).status, 200);
        // Only the caller can be the partner, and not of someone else found by code.
        QCOMPARE(insertPartnership(partner, owner, other).status, 403);
        QCOMPARE(insertPartnership(owner, owner, partner).status, 403);
        QCOMPARE(insertPartnership(other, owner, other).status, 403);

        // A code changed after the lookup no longer counts.
        QCOMPARE(m_client->send("PATCH", QStringLiteral("/rest/v1/users?id=eq.") + owner.id,
                                "{\"accountability_code\":\"ZZ22ZZ\"}", {}, owner.accessToken).status,
                 204);
        QCOMPARE(insertPartnership(partner, owner, partner).status, 403);
        QCOMPARE(lookUp(QStringLiteral("ZZ22ZZ"), partner).status, 200);
        const Reply made = insertPartnership(partner, owner, partner);
        QCOMPARE(made.status, 201);
        const Reply twice = insertPartnership(partner, owner, partner);
        QCOMPARE(twice.status, 409);
        QVERIFY(twice.message().contains(QLatin1String("duplicate")));

        // Nobody moves a partnership to other people afterwards.
        const Json row = m_client->get(QStringLiteral("/rest/v1/partnerships?partner_id=eq.") + partner.id, partner.accessToken).json()[0];
        const QString byId = QStringLiteral("/rest/v1/partnerships?id=eq.") + s(row["id"]);
        for (const User* as : {&partner, &owner}) {
            QCOMPARE(m_client->send("PATCH", byId, QByteArray("{\"protected_id\":\"") + other.id.toUtf8() + "\"}", {},
                                    as->accessToken).status,
                     403);
        }
        QCOMPARE(s(m_client->get(byId, partner.accessToken).json()[0]["protected_id"]), owner.id);
    }

    void repeatedWrongCodesAreRefusedForAWhile()
    {
        const User owner = m_client->signUp();
        const User guesser = m_client->signUp();
        const User bystander = m_client->signUp();
        for (const char* wrong : {"AAAAAA", "AAAAAB", "AAAAAC", "AAAAAD", "AAAAAE"})
            QCOMPARE(lookUp(QString::fromLatin1(wrong), guesser).json().size(), std::size_t(0));
        // Past the limit even a right code is refused, with a text that says how long.
        const Reply refused = lookUp(codeOf(owner), guesser);
        QCOMPARE(refused.status, 429);
        QCOMPARE(refused.message(), QStringLiteral("Too many wrong invite codes. Try again in 15 minutes."));
        // The limit is the caller's own; the user's own rows read as ever.
        QCOMPARE(lookUp(codeOf(owner), bystander).json().size(), std::size_t(1));
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/users?id=eq.") + guesser.id, guesser.accessToken).status, 200);
    }
};

QTEST_MAIN(StandInInvitesTest)
#include "tst_standin_invites.moc"
