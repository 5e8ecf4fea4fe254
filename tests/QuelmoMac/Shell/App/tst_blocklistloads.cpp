// The main window's blocklist loads against the running stand-in: the signed-in user's rules and
// services, newest first, inactive ones too (the sidebar badge counts them all); a sign-out
// leaves none of them behind.
#include <BackendClient.h>
#include <Blocklist/MacBlocklistViewModel.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <ExtensionManager.h>
#include <MacAuthService.h>
#include <ShellTestSupport.h>
#include <SharedDefaults.h>
#include <StandInProcess.h>
#include <SystemConfigStore.h>
#include <SystemExtensionActivator.h>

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

    void signOutEmptiesTheLists()
    {
        QTemporaryDir dir;
        SharedDefaults defaults(dir.filePath(QStringLiteral("shared.plist")));
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        DNSProxyManager proxy(store);
        ContentFilterManager filter(store, proxy);
        ScriptedExtensionManager extensions;
        SystemExtensionActivator activator(extensions);
        BackendClient client(m_standIn.backendURL(), m_standIn.anonKey(), QStringLiteral("blocklist-signout"));
        MacAuthService::Services services;
        services.client = &client;
        services.defaults = &defaults;
        services.proxy = &proxy;
        services.filter = &filter;
        services.activator = &activator;
        services.settings = Settings::defaults();
        services.settings.backendURL = m_standIn.backendURL();
        services.settings.anonKey = m_standIn.anonKey();
        MacAuthService auth(services);
        QCOMPARE(QCoro::waitFor(auth.signInAsGuest()), QString());
        const QString userId = defaults.string(QStringLiteral("user_id")).value_or(QString());
        QVERIFY(!userId.isEmpty());
        QVERIFY(QCoro::waitFor(client.from(QStringLiteral("custom_rules"))
                                   .insert(Json{{"user_id", userId.toStdString()}, {"domain", "mine.example"}, {"is_active", true}})
                                   .execute())
                    .ok());
        QVERIFY(QCoro::waitFor(client.from(QStringLiteral("blocked_services"))
                                   .insert(Json{{"user_id", userId.toStdString()}, {"service_id", "reddit"},
                                                {"service_name", "Reddit"}, {"is_active", true}})
                                   .execute())
                    .ok());

        MacBlocklistViewModel viewModel({&client, &defaults, &auth});
        QCoro::waitFor(viewModel.fetchRules());
        QCoro::waitFor(viewModel.fetchServices());
        QCoro::waitFor(viewModel.fetchDevices());
        QCOMPARE(viewModel.rules().size(), 1);
        QCOMPARE(viewModel.blockedServices().size(), 1);

        // A load still under way when the model is emptied must not bring the old rows back.
        auto pending = viewModel.fetchRules();
        viewModel.clear();
        QCoro::waitFor(std::move(pending));
        QVERIFY(viewModel.rules().isEmpty());

        QCoro::waitFor(viewModel.fetchRules());
        QCOMPARE(viewModel.rules().size(), 1);
        QCOMPARE(QCoro::waitFor(auth.signOut()), QString());
        QVERIFY(viewModel.rules().isEmpty());
        QVERIFY(viewModel.blockedServices().isEmpty());
        QVERIFY(viewModel.userDevices().isEmpty());
        QVERIFY(!viewModel.lockdownEnabled());
        QCOMPARE(viewModel.errorMessage(), QString());
    }

private:
    test::StandInProcess m_standIn;
    std::unique_ptr<BackendClient> m_client;
    QString m_userId;
};

QTEST_MAIN(BlocklistLoadsTest)
#include "tst_blocklistloads.moc"
