// The main window's blocklist loads against the running stand-in: the signed-in user's rules and
// services, newest first, inactive ones too (the sidebar badge counts them all).
#include <BackendClient.h>
#include <Blocklist/MacBlocklistViewModel.h>
#include <ShellTestSupport.h>
#include <SharedDefaults.h>
#include <StandInProcess.h>

#include <QCoroTask>
#include <QTemporaryDir>
#include <QtTest>

using namespace quelmo;

class BlocklistLoadsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        QVERIFY2(m_standIn.isReady(), qPrintable(m_standIn.error()));
        m_client = std::make_unique<BackendClient>(m_standIn.backendURL(), m_standIn.anonKey(), QStringLiteral("blocklist-loads"));
        const auto session = QCoro::waitFor(m_client->auth().signInAnonymously());
        QVERIFY2(session.value, qPrintable(session.error));
        const auto user = QCoro::waitFor(m_client->from(QStringLiteral("users"))
                                             .insert(Json{{"auth_id", session.value->user.id.toStdString()},
                                                          {"display_name", "Guest"},
                                                          {"is_guest", true}})
                                             .select()
                                             .single()
                                             .execute());
        QVERIFY2(user.ok(), qPrintable(user.error));
        m_userId = QString::fromStdString(user.json.at("id").get<std::string>());
        const auto rules = QCoro::waitFor(m_client->from(QStringLiteral("custom_rules"))
                                              .insert(Json::array({
                                                  {{"user_id", m_userId.toStdString()}, {"domain", "old.example"}, {"is_active", false}, {"created_at", "2026-01-01T10:00:00Z"}},
                                                  {{"user_id", m_userId.toStdString()}, {"domain", "new.example"}, {"is_active", true}, {"created_at", "2026-02-01T10:00:00Z"}},
                                              }))
                                              .execute());
        QVERIFY2(rules.ok(), qPrintable(rules.error));
        const auto services = QCoro::waitFor(m_client->from(QStringLiteral("blocked_services"))
                                                 .insert(Json{{"user_id", m_userId.toStdString()}, {"service_id", "youtube"},
                                                              {"service_name", "YouTube"}, {"is_active", false}})
                                                 .execute());
        QVERIFY2(services.ok(), qPrintable(services.error));
    }

    void loadsTheUsersRowsNewestFirst()
    {
        QTemporaryDir dir;
        SharedDefaults defaults(dir.filePath(QStringLiteral("shared.plist")));
        defaults.setString(QStringLiteral("user_id"), m_userId);
        MacBlocklistViewModel viewModel({m_client.get(), &defaults});

        QCoro::waitFor(viewModel.fetchRules());
        QCoro::waitFor(viewModel.fetchServices());
        QCOMPARE(viewModel.errorMessage(), QString());
        QCOMPARE(viewModel.rules().size(), 2);
        QCOMPARE(viewModel.rules().at(0).toMap().value(QStringLiteral("domain")).toString(), QStringLiteral("new.example"));
        QCOMPARE(viewModel.blockedServices().size(), 1);
        QCOMPARE(viewModel.blockedServices().at(0).toMap().value(QStringLiteral("serviceName")).toString(), QStringLiteral("YouTube"));
    }

    void loadsNothingWithoutAUser()
    {
        QTemporaryDir dir;
        SharedDefaults defaults(dir.filePath(QStringLiteral("shared.plist")));
        MacBlocklistViewModel viewModel({m_client.get(), &defaults});
        QCoro::waitFor(viewModel.fetchRules());
        QCoro::waitFor(viewModel.fetchServices());
        QVERIFY(viewModel.rules().isEmpty());
        QVERIFY(viewModel.blockedServices().isEmpty());
        QCOMPARE(viewModel.errorMessage(), QString());
    }

private:
    test::StandInProcess m_standIn;
    std::unique_ptr<BackendClient> m_client;
    QString m_userId;
};

QTEST_MAIN(BlocklistLoadsTest)
#include "tst_blocklistloads.moc"
