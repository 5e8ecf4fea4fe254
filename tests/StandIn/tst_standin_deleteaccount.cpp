// The stand-in's "delete-account" function over its real socket: it takes only a signed-in
// user's own token, removes every row that names that user (and nobody else's), then the
// sign-in account, so the old tokens stop working.

#include "StandInTestCase.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

using namespace quelmo::test;

class TestStandInDeleteAccount : public StandInTestCase {
    Q_OBJECT

    // Rows of `table` in the stand-in's own file where any of `columns` names `userId`.
    int rowsNaming(const QString& table, const QStringList& columns, const QString& userId)
    {
        const QString connection = QStringLiteral("standin-file");
        if (!QSqlDatabase::contains(connection)) {
            QSqlDatabase file = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            file.setDatabaseName(m_standIn->dataDir() + QStringLiteral("/standin.sqlite"));
            file.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (!file.open())
                return -1;
        }
        QSqlDatabase db = QSqlDatabase::database(connection);
        QStringList conditions;
        for (const QString& column : columns)
            conditions << QStringLiteral("\"%1\" = :id").arg(column);
        QSqlQuery query(db);
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM \"%1\" WHERE %2").arg(table, conditions.join(QStringLiteral(" OR "))));
        query.bindValue(QStringLiteral(":id"), userId.toLower());
        if (!query.exec() || !query.next())
            return -1;
        return query.value(0).toInt();
    }

    int everywhere(const QString& userId)
    {
        int total = 0;
        for (const auto& [table, columns] : QList<std::pair<QString, QStringList>>{
                 {QStringLiteral("users"), {QStringLiteral("id")}},
                 {QStringLiteral("devices"), {QStringLiteral("user_id")}},
                 {QStringLiteral("custom_rules"), {QStringLiteral("user_id")}},
                 {QStringLiteral("blocked_services"), {QStringLiteral("user_id")}},
                 {QStringLiteral("alerts"), {QStringLiteral("user_id")}},
                 {QStringLiteral("alert_recipients"), {QStringLiteral("partner_id")}},
                 {QStringLiteral("alert_notes"), {QStringLiteral("sender_id"), QStringLiteral("recipient_id")}},
                 {QStringLiteral("partnerships"), {QStringLiteral("protected_id"), QStringLiteral("partner_id")}},
                 {QStringLiteral("notification_preferences"), {QStringLiteral("user_id")}}}) {
            const int rows = rowsNaming(table, columns, userId);
            if (rows < 0)
                return -1;
            total += rows;
        }
        return total;
    }

    // A person with a row in every table, and a note on each other's alerts.
    void populate(const User& me, const User& partner)
    {
        m_client->link(partner, me);
        m_client->insert(QStringLiteral("devices"), {{"user_id", str(me.id)}, {"platform", "macos"}}, me);
        m_client->insert(QStringLiteral("custom_rules"), {{"user_id", str(me.id)}, {"domain", "a.example"}}, me);
        m_client->insert(QStringLiteral("blocked_services"),
                         {{"user_id", str(me.id)}, {"service_id", "reddit"}, {"service_name", "Reddit"}}, me);
        m_client->insert(QStringLiteral("notification_preferences"), {{"user_id", str(me.id)}}, me);
        const Json alert = m_client->insert(QStringLiteral("alerts"), {{"user_id", str(me.id)}, {"alert_type", "tunnel_disabled"}}, me);
        m_client->insert(QStringLiteral("alert_recipients"), {{"alert_id", alert["id"]}, {"partner_id", str(partner.id)}}, me);
        m_client->post(QStringLiteral("/functions/v1/send-alert-note"),
                       {{"alert_id", alert["id"]}, {"message", "ok?"}, {"recipient_id", str(me.id)}}, partner.accessToken);
    }

private slots:
    void removesTheCallersRowsAndSignIn()
    {
        const User me = m_client->signUp(QStringLiteral("Leaving"));
        const User partner = m_client->signUp(QStringLiteral("Staying"));
        populate(me, partner);
        populate(partner, me);
        QCOMPARE(everywhere(me.id), 11);
        const int partnersBefore = everywhere(partner.id);

        const QString function = QStringLiteral("/functions/v1/delete-account");
        // Only the caller's own access token: not the project key, not a forged token, and no body
        // can point it at another account.
        QCOMPARE(m_client->post(function, Json::object()).status, 401);
        QCOMPARE(m_client->post(function, Json::object(), m_standIn->anonKey().toUtf8()).status, 401);
        QCOMPARE(m_client->post(function, Json::object(), me.accessToken + "x").status, 401);
        QCOMPARE(everywhere(me.id), 11);

        const Reply deleted = m_client->post(function, {{"user_id", str(partner.id)}}, me.accessToken);
        QCOMPARE(deleted.status, 200);
        QCOMPARE(everywhere(me.id), 0);
        // The partner loses only what named the one who left: both partnerships, the recipient
        // row and the note on the alert of the one who left, and the note that one wrote to them.
        QCOMPARE(everywhere(partner.id), partnersBefore - 5);
        QCOMPARE(m_client->get(QStringLiteral("/rest/v1/users?id=eq.") + partner.id, partner.accessToken).json().size(),
                 std::size_t(1));

        // The sign-in is gone: its tokens no longer work and cannot be renewed.
        QCOMPARE(m_client->get(QStringLiteral("/auth/v1/user"), me.accessToken).status, 401);
        QCOMPARE(m_client->post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                                {{"refresh_token", me.refreshToken.toStdString()}})
                     .status,
                 400);
        QCOMPARE(m_client->post(function, Json::object(), me.accessToken).status, 401);
    }
};

QTEST_GUILESS_MAIN(TestStandInDeleteAccount)
#include "tst_standin_deleteaccount.moc"
