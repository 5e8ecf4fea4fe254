// What one person may read and change of another's rows, over real sockets: the owner (watched
// by two partners), a partner, the second partner and a stranger, each against the owner's users
// row, the lookup by invite code and the partnership rows, which only their partner may delete.
// (Who writes notes to whom is in the alert notes test.)
#include "StandInTestCase.h"

#include <QTest>

using namespace quelmo::test;

class TestStandInPrivacy : public StandInTestCase {
    Q_OBJECT

    User m_owner;
    User m_partner;
    User m_second;
    User m_stranger;
    QString m_code;
    QString m_partnership; // the partner watches the owner
    bool m_cast = false;

    const User& person(const QString& name) const
    {
        if (name == QLatin1String("owner"))
            return m_owner;
        if (name == QLatin1String("partner"))
            return m_partner;
        if (name == QLatin1String("second"))
            return m_second;
        return m_stranger;
    }

    void cast()
    {
        if (m_cast)
            return;
        m_cast = true;
        m_owner = m_client->signUp(QStringLiteral("Olivia Stone"));
        m_partner = m_client->signUp(QStringLiteral("Alex Park"));
        m_second = m_client->signUp(QStringLiteral("Bea Lund"));
        m_stranger = m_client->signUp(QStringLiteral("Sam Doe"));
        QCOMPARE(m_client->send("PATCH", QStringLiteral("/rest/v1/users?id=eq.") + m_owner.id,
                                R"({"email":"olivia@example.com","avatar_id":"fox"})", {}, m_owner.accessToken)
                     .status,
                 204);
        m_code = s(m_client->get(QStringLiteral("/rest/v1/users?select=accountability_code&id=eq.") + m_owner.id,
                                 m_owner.accessToken)
                       .json()[0]["accountability_code"]);
        QCOMPARE(m_code.size(), 6);
        m_partnership = s(m_client->link(m_partner, m_owner)["id"]);
        QVERIFY(!m_partnership.isEmpty());
        QVERIFY(!m_client->link(m_second, m_owner).empty());
    }

    QString expand(QString query) const
    {
        return query.replace(QLatin1String("{owner}"), m_owner.id)
            .replace(QLatin1String("{partner}"), m_partner.id)
            .replace(QLatin1String("{ownerAuth}"), m_owner.authId)
            .replace(QLatin1String("{code}"), m_code);
    }

    Json partnership()
    {
        return m_client->get(QStringLiteral("/rest/v1/partnerships?id=eq.") + m_partnership, m_owner.accessToken).json()[0];
    }

private slots:
    // `sees`: "none", "full" (the row with its code and sign-in account), "profile" (what the
    // partner screens show: name, avatar, e-mail) or "invite" (what adding a partner needs).
    void usersRows_data()
    {
        cast();
        QTest::addColumn<QString>("viewer");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sees");
        const QStringList viewers{"owner", "partner", "second", "stranger"};
        const QList<std::pair<const char*, QStringList>> reads = {
            {"id=eq.{owner}", {"full", "profile", "profile", "none"}},
            {"select=*&accountability_code=eq.{code}", {"full", "invite", "invite", "invite"}},
            // A guessed e-mail beside the code confirms nothing.
            {"accountability_code=eq.{code}&email=eq.olivia@example.com", {"full", "none", "none", "none"}},
            // Nor does a filter or an order on a private column.
            {"id=eq.{owner}&accountability_code=gte.0", {"full", "none", "none", "none"}},
            {"id=eq.{owner}&order=auth_id", {"full", "none", "none", "none"}},
            {"auth_id=eq.{ownerAuth}", {"full", "none", "none", "none"}},
        };
        for (const auto& [query, sees] : reads) {
            for (qsizetype i = 0; i < viewers.size(); ++i)
                QTest::addRow("%s by %s", query, qPrintable(viewers[i])) << viewers[i] << QString::fromLatin1(query) << sees[i];
        }
        // The watched person reads the watcher's row as a profile too: the watcher's code was
        // never given to them.
        QTest::addRow("the watcher's row by the owner") << "owner" << "id=eq.{partner}" << "profile";
    }

    void usersRows()
    {
        QFETCH(QString, viewer);
        QFETCH(QString, query);
        QFETCH(QString, sees);
        const Reply reply = m_client->get(QStringLiteral("/rest/v1/users?") + expand(query), person(viewer).accessToken);
        QCOMPARE(reply.status, 200);
        const Json rows = reply.json();
        QVERIFY(rows.is_array());
        if (sees == QLatin1String("none")) {
            QCOMPARE(rows.size(), std::size_t(0));
            return;
        }
        QCOMPARE(rows.size(), std::size_t(1));
        const Json& row = rows[0];
        QVERIFY(row.contains("id") && row.contains("display_name") && row.contains("avatar_id"));
        QCOMPARE(row.contains("accountability_code"), sees == QLatin1String("full") || sees == QLatin1String("invite"));
        QCOMPARE(row.contains("auth_id"), sees == QLatin1String("full"));
        QCOMPARE(row.contains("email"), sees != QLatin1String("invite"));
        if (sees == QLatin1String("profile"))
            QVERIFY(row.contains("is_guest") && row.contains("created_at")); // the record the partner screens decode
    }

    void partnershipWrites_data()
    {
        cast();
        QTest::addColumn<QString>("viewer");
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<int>("status");
        const QList<std::pair<const char*, QByteArray>> changes = {
            {"pause", R"({"status":"paused"})"},
            {"hand to another partner", R"({"partner_id":"{second}"})"},
            {"point at another person", R"({"protected_id":"{stranger}"})"},
        };
        // The two people of the row are refused; anyone else finds no row to change.
        const QList<std::pair<const char*, int>> viewers = {{"owner", 403}, {"partner", 403}, {"second", 204}, {"stranger", 204}};
        for (const auto& [what, body] : changes) {
            for (const auto& [viewer, status] : viewers)
                QTest::addRow("%s by %s", what, viewer) << QString::fromLatin1(viewer) << body << status;
        }
    }

    void partnershipWrites()
    {
        QFETCH(QString, viewer);
        QFETCH(QByteArray, change);
        QFETCH(int, status);
        change.replace("{second}", m_second.id.toUtf8()).replace("{stranger}", m_stranger.id.toUtf8());
        const Json before = partnership();
        QCOMPARE(m_client->send("PATCH", QStringLiteral("/rest/v1/partnerships?id=eq.") + m_partnership, change, {},
                                person(viewer).accessToken)
                     .status,
                 status);
        // An upsert over the same row is an update too.
        Json upsert = Json::parse(change.toStdString());
        upsert["id"] = before["id"];
        const Reply merged = m_client->post(QStringLiteral("/rest/v1/partnerships"), upsert, person(viewer).accessToken,
                                            {{"Prefer", "resolution=merge-duplicates"}});
        QVERIFY2(merged.status >= 400, merged.body.constData());
        const Json after = partnership();
        QVERIFY2(after == before, after.dump().c_str());
    }

    // Ending a partnership is the watcher's alone: the watched person is refused and the row
    // stays, whichever column the filter names; anyone else finds nothing to delete.
    void partnershipDeletes_data()
    {
        QTest::addColumn<QString>("deleter");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("remains");
        const QList<std::tuple<const char*, int, bool>> deleters = {
            {"watched", 403, true}, {"other partner", 204, true}, {"stranger", 204, true}, {"partner", 204, false}};
        for (const char* filter : {"id", "partner_id"}) {
            for (const auto& [deleter, status, remains] : deleters)
                QTest::addRow("by %s, filtered on %s", deleter, filter) << deleter << filter << status << remains;
        }
        // All of the watched person's partnerships at once: refused as a whole.
        QTest::addRow("by watched, filtered on protected_id") << "watched" << "protected_id" << 403 << true;
    }

    void partnershipDeletes()
    {
        QFETCH(QString, deleter);
        QFETCH(QString, filter);
        QFETCH(int, status);
        QFETCH(bool, remains);
        const User watched = m_client->signUp(QStringLiteral("Wren Watched"));
        const User partner = m_client->signUp(QStringLiteral("Pat Partner"));
        const User other = m_client->signUp(QStringLiteral("Oli Other"));
        const QString row = s(m_client->link(partner, watched)["id"]);
        const QString otherRow = s(m_client->link(other, watched)["id"]);
        QVERIFY(!row.isEmpty() && !otherRow.isEmpty());
        const QMap<QString, User> people{{QStringLiteral("watched"), watched},
                                         {QStringLiteral("partner"), partner},
                                         {QStringLiteral("other partner"), other},
                                         {QStringLiteral("stranger"), m_client->signUp(QStringLiteral("Sid Stranger"))}};
        const QString value = filter == QLatin1String("id") ? row
            : filter == QLatin1String("partner_id")         ? partner.id
                                                            : watched.id;

        const Reply reply = m_client->send("DELETE", QStringLiteral("/rest/v1/partnerships?%1=eq.%2").arg(filter, value), {}, {},
                                           people[deleter].accessToken);
        QCOMPARE(reply.status, status);
        if (status == 403)
            QCOMPARE(s(reply.json()["code"]), QStringLiteral("42501"));
        auto exists = [&](const QString& id) {
            return m_client->get(QStringLiteral("/rest/v1/partnerships?id=eq.") + id, watched.accessToken).json().size() == 1;
        };
        QCOMPARE(exists(row), remains);
        // The watched person's other partnership is never touched by this one's end.
        QVERIFY(exists(otherRow));
    }
};

QTEST_GUILESS_MAIN(TestStandInPrivacy)
#include "tst_standin_privacy.moc"
